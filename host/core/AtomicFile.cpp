#include "host/core/AtomicFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace Kestrion
{
	bool writeFileAtomically(const std::string& path, std::string_view content)
	{
		std::filesystem::path target(path);
		std::filesystem::path tmp = target;
		tmp += ".tmp" + std::to_string(::getpid());
		{
			std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
			if (!out)
				return false;
			out.write(content.data(), std::streamsize(content.size()));
			out.flush();
			if (!out)
			{
				out.close();
				std::error_code ec;
				std::filesystem::remove(tmp, ec);
				return false;
			}
		}
		std::error_code ec;
		std::filesystem::rename(tmp, target, ec);
		if (ec)
		{
			std::filesystem::remove(tmp, ec);
			return false;
		}
		return true;
	}
}
