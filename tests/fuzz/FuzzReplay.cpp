// Replays every stored input of every fuzz target as a test of its own target.
#include "tests/fuzz/FuzzTarget.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace Kestrion::Fuzz
{
	namespace
	{
		std::vector<std::filesystem::path> storedInputs(const std::string& p_target)
		{
			std::vector<std::filesystem::path> files;
			for (const char* kind : {"corpus", "regressions"})
			{
				const std::filesystem::path folder = std::filesystem::path(Kestrion::Test::fuzzInputFolder()) / kind / p_target;
				if (std::filesystem::is_directory(folder))
					for (const auto& entry : std::filesystem::directory_iterator(folder))
						if (entry.is_regular_file())
							files.push_back(entry.path());
			}
			std::sort(files.begin(), files.end());
			return files;
		}

		class ReplayTest : public testing::Test
		{
		public:
			ReplayTest(std::string p_target, Entry p_entry)
				: m_target(std::move(p_target))
				, m_entry(p_entry)
			{
			}
			void TestBody() override
			{
				const auto files = storedInputs(m_target);
				// A target without seeds would pass without ever running.
				ASSERT_FALSE(files.empty()) << "no stored inputs for " << m_target;
				for (const auto& file : files)
				{
					std::ifstream in(file, std::ios::binary);
					const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
					SCOPED_TRACE(file.string());
					EXPECT_EQ(m_entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
				}
			}

		private:
			std::string m_target;
			Entry m_entry;
		};
	}

	bool registerTarget(const char* p_name, Entry p_entry)
	{
		const std::string name = p_name;
		testing::RegisterTest("FuzzReplay", p_name, nullptr, nullptr, __FILE__, __LINE__, [name, p_entry]() -> testing::Test* { return new ReplayTest(name, p_entry); });
		return true;
	}
}

// The replays keep the fuzzers' allocation limit: an input that makes a reader reserve what its
// declared sizes claim fails here as it did under libFuzzer, not only where memory runs out.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }
