// Loads the plug-in the way the host does, in a process that links only the host stand-ins,
// registers its decoders and asks one availability question. Exit status 0 when all of it works.

#include "../decode/PluginLibrary.h"

#include <Korvel/Proc/DecoderRegistryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " PLUGIN\n";
        return 2;
    }
    try {
        const QuodrinTools::PluginLibrary plugin(argv[1]);
        Korvel::Proc::StandIns::DecoderRegistry registry;
        plugin.Register(registry);
        const auto creators = registry.GetCreators();
        const bool h264 = plugin.IsDecoderAvailable("h264", Korvel::Proc::ImplNames::FFMPEG);
        const bool bogus = plugin.IsDecoderAvailable("no such codec", Korvel::Proc::ImplNames::FFMPEG);
        std::cout << creators.size() << " decoder creators registered; h264 available: " << h264
                  << "; unknown codec available: " << bogus << "\n";
        return !creators.empty() && h264 && !bogus ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
}
