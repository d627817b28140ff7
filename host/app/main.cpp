// `kestrion`: the host program. Loads the plug-ins and runs their algorithms from the command line.
#include "host/core/Log.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
	constexpr const char* kVersion = "0.1.0";

	void printHelp()
	{
		std::printf(
			"Usage: kestrion [--version] [--help] COMMAND [ARGS...]\n"
			"\n"
			"Cone-beam CT and interventional X-ray processing.\n"
			"\n"
			"Options:\n"
			"  --version    print the version and exit\n"
			"  --help       print this help and exit\n");
	}
}

int main(int argc, char** argv)
{
	Kestrion::Log::addStderrSink();
	if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))
	{
		printHelp();
		return argc < 2 ? 1 : 0;
	}
	if (!std::strcmp(argv[1], "--version"))
	{
		std::printf("kestrion %s\n", kVersion);
		return 0;
	}
	std::fprintf(stderr, "kestrion: unknown command '%s' (see kestrion --help)\n", argv[1]);
	return 2;
}
