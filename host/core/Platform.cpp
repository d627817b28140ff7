/*
 * Wraps the Linux loader, environment and process calls in types that report failure by exception,
 * null or an empty optional. DynamicLib owns a loader handle from construction until destruction,
 * unless it is released. The other functions keep no state between calls.
 */
#include "host/core/Platform.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace Kestrion::Platform
{
	DynamicLib::DynamicLib(const char* path, int mode, int flags)
		: m_path(path ? path : "")
	{
		if ((mode != 0 && mode != 1) || (flags != 0 && flags != 1))
			throw std::runtime_error("Unsupported library loading mode");
		m_handle = ::dlopen(path, RTLD_NOW | (mode == 1 ? RTLD_GLOBAL : RTLD_LOCAL));
		if (!m_handle)
		{
			// dlerror() clears its message when read, so it is called once and the result kept; it
			// may be null.
			const char* reason = ::dlerror();
			throw std::runtime_error(reason ? reason : ("Could not load library " + m_path));
		}
	}

	DynamicLib::~DynamicLib()
	{
		if (m_handle && !m_released)
			::dlclose(m_handle);
	}

	void* DynamicLib::findSymbol(const char* name) const
	{
		return m_handle ? ::dlsym(m_handle, name) : nullptr;
	}

	void* DynamicLib::loadSymbol(const char* name) const
	{
		void* symbol = findSymbol(name);
		if (!symbol)
			throw std::runtime_error("Could not find symbol " + std::string(name) + " in " + (m_path.empty() ? std::string("the program") : m_path));
		return symbol;
	}

	Filesystem::Path libraryPath(const std::string& name)
	{
		struct Search
		{
			std::string wanted;
			std::string found;
		} search{"lib" + name + ".so", {}};
		::dl_iterate_phdr(
			[](dl_phdr_info* info, size_t, void* data) -> int {
				auto* s = static_cast<Search*>(data);
				// The main program is listed with an empty name and cannot be the library sought.
				if (!info->dlpi_name || !*info->dlpi_name)
					return 0;
				std::string file = Filesystem::Path(info->dlpi_name).fileName();
				// For "libfoo.so" this accepts "libfoo.so" and "libfoo.so.1", but neither
				// "libfoobar.so" nor "libfoo.sox".
				if (file == s->wanted || file.rfind(s->wanted + ".", 0) == 0)
				{
					s->found = info->dlpi_name;
					// A non-zero result ends the iteration, so the first match is kept.
					return 1;
				}
				return 0;
			},
			&search);
		return Filesystem::Path(search.found);
	}

	std::string getEnvironmentVariable(const std::string& name, const std::string& defaultValue)
	{
		return environmentVariable(name).value_or(defaultValue);
	}

	std::optional<std::string> environmentVariable(const std::string& name)
	{
		const char* value = std::getenv(name.c_str());
		if (!value)
			return std::nullopt;
		return std::string(value);
	}

	std::optional<std::string> demangleTypeName(const std::type_info& type)
	{
		int status = 0;
		// The demangler allocates its result with malloc, hence std::free as the deleter.
		std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
		if (status != 0 || !name)
			return std::nullopt;
		return std::string(name.get());
	}

	std::optional<std::string> runAndReadOutput(const std::string& program, const std::vector<std::string>& arguments)
	{
		int pipeEnds[2];
		// Both ends close on exec, so the child keeps only the copy that dup2 puts on its standard
		// output.
		if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
			return std::nullopt;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
		std::vector<char*> argv;
		// By convention the first argument is the program itself. The pointers refer to the
		// caller's strings, and a null pointer must end the array.
		argv.push_back(const_cast<char*>(program.c_str()));
		for (const auto& a : arguments)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		pid_t child = 0;
		int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		::close(pipeEnds[1]);
		if (spawned != 0)
		{
			::close(pipeEnds[0]);
			return std::nullopt;
		}
		std::string output;
		char buffer[4096];
		// Reading ends when every write end is closed, which is why the parent closed its own
		// above. The output is drained before waiting, since a child blocked on a full pipe would
		// never exit.
		for (;;)
		{
			ssize_t n = ::read(pipeEnds[0], buffer, sizeof(buffer));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			output.append(buffer, size_t(n));
		}
		::close(pipeEnds[0]);
		int status = 0;
		// Collects the ended child so that it does not stay a zombie; an interrupted wait is
		// repeated.
		while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
		{
		}
		return output;
	}
}
