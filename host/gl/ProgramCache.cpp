#include "host/gl/ProgramCache.h"

namespace Kestrion::GL
{
	ProgramCache& ProgramCache::global()
	{
		// Never destroyed: at exit the context may already be gone, and deleting programs without a
		// current context is an error (libepoxy aborts). The process's end releases them.
		static auto* cache = new ProgramCache;
		return *cache;
	}

	Program* ProgramCache::lookupOrBuild(std::string key, const std::function<std::unique_ptr<Program>()>& build)
	{
		if (auto found = m_programs.find(key); found != m_programs.end())
			return found->second.get();
		++m_compilations;
		auto program = build();
		if (!program)
			return nullptr;
		return m_programs.emplace(std::move(key), std::move(program)).first->second.get();
	}

	Program* ProgramCache::get(const std::string& vertexSource, const std::string& fragmentSource, std::string* log)
	{
		// NUL never occurs in GLSL text, so it separates the stages unambiguously.
		std::string key = "graphics";
		key.append(1, '\0').append(vertexSource).append(1, '\0').append(fragmentSource);
		return lookupOrBuild(std::move(key), [&] { return Program::create(vertexSource, fragmentSource, log); });
	}

	Program* ProgramCache::getCompute(const std::string& computeSource, std::string* log)
	{
		std::string key = "compute";
		key.append(1, '\0').append(computeSource);
		return lookupOrBuild(std::move(key), [&] { return Program::createCompute(computeSource, log); });
	}

	void ProgramCache::clear()
	{
		m_programs.clear();
	}
}
