#include "tests/python/PythonTestSupport.h"

#include "host/core/Log.h"
#include "tests/support/CheckoutPaths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace Kestrion::Test
{
	namespace
	{
		std::string escape(const std::string& text)
		{
			std::string out;
			for (char c : text)
				out += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
			return out;
		}

		std::string unescape(const std::string& text)
		{
			std::string out;
			for (size_t i = 0; i < text.size(); ++i)
				if (text[i] == '\\' && i + 1 < text.size())
					out += text[++i] == 'n' ? '\n' : text[i];
				else
					out += text[i];
			return out;
		}
	}

	TempFolder::TempFolder()
	{
		m_path = Filesystem::createPrivateDirectory(Filesystem::tempDirectory(), "kestrion-python-test-").string();
	}

	TempFolder::~TempFolder()
	{
		std::error_code ec;
		std::filesystem::remove_all(m_path, ec);
	}

	ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
		: m_name(std::move(name))
	{
		if (const char* old = std::getenv(m_name.c_str()))
			m_old = old;
		if (value)
			::setenv(m_name.c_str(), value->c_str(), 1);
		else
			::unsetenv(m_name.c_str());
	}

	ScopedEnv::~ScopedEnv()
	{
		if (m_old)
			::setenv(m_name.c_str(), m_old->c_str(), 1);
		else
			::unsetenv(m_name.c_str());
	}

	bool ChildResult::logged(const std::string& entry) const
	{
		for (const auto& line : log)
			if (line == entry)
				return true;
		return false;
	}

	bool ChildResult::loggedContaining(const std::string& fragment) const
	{
		for (const auto& line : log)
			if (line.find(fragment) != std::string::npos)
				return true;
		return false;
	}

	ChildResult runScenario(const std::string& scenario, const std::map<std::string, std::optional<std::string>>& env, const std::vector<std::string>& arguments)
	{
		std::map<std::string, std::optional<std::string>> all = {
			{"PYTHONHOME", std::nullopt}, {"PYTHONPATH", std::nullopt}, {"VIRTUAL_ENV", std::nullopt}, {"CONDA_PREFIX", std::nullopt},
			{"KESTRION_PYTHON_SCENARIO", scenario},
			{"LSAN_OPTIONS", "suppressions=" + std::string(pythonTestFolder()) + "/lsan-libpython.supp:print_suppressions=0"},
			// What the narrow suppressions need (see lsan-libpython.supp).
			{"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":fast_unwind_on_malloc=0:malloc_context_size=64"},
			{"PYTHONMALLOC", "malloc"},
		};
		for (const auto& [k, v] : env)
			all[k] = v;
		std::vector<std::string> texts;
		for (char** e = environ; *e; ++e)
		{
			std::string entry = *e;
			if (!all.count(entry.substr(0, entry.find('='))))
				texts.push_back(entry);
		}
		for (const auto& [k, v] : all)
			if (v)
				texts.push_back(k + "=" + *v);
		std::vector<char*> envp;
		for (auto& t : texts)
			envp.push_back(t.data());
		envp.push_back(nullptr);

		int ends[2];
		if (::pipe2(ends, O_CLOEXEC) != 0)
			throw std::runtime_error("pipe failed");
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
		posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
		std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
		std::vector<std::string> words = arguments;
		std::vector<char*> argv = {self.data()};
		for (auto& w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		pid_t child = 0;
		int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&actions);
		::close(ends[1]);
		ChildResult result;
		if (spawned != 0)
		{
			::close(ends[0]);
			return result;
		}
		char buffer[4096];
		ssize_t n;
		while ((n = ::read(ends[0], buffer, sizeof(buffer))) != 0)
			if (n > 0)
				result.output.append(buffer, size_t(n));
			else if (errno != EINTR)
				break;
		::close(ends[0]);
		int status = 0;
		while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
		{
		}
		result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		std::istringstream lines(result.output);
		std::string line;
		while (std::getline(lines, line))
		{
			if (line.rfind("LOG|", 0) == 0)
				result.log.push_back(unescape(line.substr(4)));
			else if (line.rfind("VALUE|", 0) == 0)
			{
				auto eq = line.find('=');
				result.values[line.substr(6, eq - 6)] = unescape(line.substr(eq + 1));
			}
		}
		return result;
	}

	std::map<std::string, std::optional<std::string>> shallowLeakCheck()
	{
		std::map<std::string, std::optional<std::string>> env = {
			{"LSAN_OPTIONS", "suppressions=" + std::string(pythonTestFolder()) + "/lsan-libpython-shallow.supp:print_suppressions=0"},
			{"PYTHONMALLOC", std::nullopt}};
		if (const char* asan = std::getenv("ASAN_OPTIONS"))
			env["ASAN_OPTIONS"] = std::string(asan);
		else
			env["ASAN_OPTIONS"] = std::nullopt;
		return env;
	}

	void report(const std::string& key, const std::string& value)
	{
		std::printf("VALUE|%s=%s\n", key.c_str(), escape(value).c_str());
		std::fflush(stdout);
	}

	void reportLog()
	{
		Log::g_globalLevel = Log::Trace;
		Log::addSink([](const Log::Entry& e) {
			std::printf("LOG|%s\n", escape(std::to_string(e.level) + "|" + e.category + "|" + e.message).c_str());
			std::fflush(stdout);
		});
	}

	void copyStub(const std::string& target)
	{
		std::filesystem::copy_file(std::string(pythonStubFolder()) + "/libkestrion_python_stub.so", target, std::filesystem::copy_options::overwrite_existing);
	}
}

#include <gtest/gtest.h>

namespace
{
	/// Every test of the program keeps its settings in a folder of its own and sees no Python
	/// environment variables of the machine; widgets are drawn offscreen.
	class PythonTestEnvironment : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			m_settings = std::make_unique<Kestrion::Test::TempFolder>();
			::setenv("KESTRION_SETTINGS_DIR", m_settings->path().c_str(), 1);
			for (const char* name : {"PYTHONHOME", "PYTHONPATH", "VIRTUAL_ENV", "CONDA_PREFIX"})
				::unsetenv(name);
			::setenv("QT_QPA_PLATFORM", "offscreen", 1);
		}
		void TearDown() override { m_settings.reset(); }

	private:
		std::unique_ptr<Kestrion::Test::TempFolder> m_settings;
	};

	[[maybe_unused]] ::testing::Environment* const g_pythonTestEnvironment = ::testing::AddGlobalTestEnvironment(new PythonTestEnvironment);
}

/// Leak-checker suppressions built into this test program. Fontconfig, which Qt's offscreen
/// platform uses to find fonts, keeps its configuration cache for the whole process by design.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libfontconfig.so\n";
}
