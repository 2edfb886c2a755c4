#pragma once

// Everything the host declares is visible across shared-library boundaries, so type identity
// (dynamic_cast, catch by base class) holds between the host and plug-ins built with hidden
// visibility.
#define KORVEL_API __attribute__((visibility("default")))
