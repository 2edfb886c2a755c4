#pragma once

// The plug-in builds with hidden visibility; its entry points for the host are marked with this.
#define QUODRIN_EXPORT __attribute__((visibility("default")))
