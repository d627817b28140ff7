/*
 * Keeps built programs in two separate stores that share one build counter: a map from full source
 * text to program, and a recency-ordered list of prototype variants trimmed at its tail. Both
 * assemble a key, return the stored pointer on a match, and on a miss count the build before
 * running it, so a failed build is counted but leaves no entry.
 */
#include "host/gl/ProgramCache.h"

#include "host/gl/ImageProgram.h"

namespace Kestrion::GL
{
	ProgramCache::ProgramCache() = default;

	ProgramCache::ProgramCache(std::unique_ptr<ImageProgram> prototype, std::size_t capacity)
		: m_prototype(std::move(prototype))
		, m_capacity(capacity)
	{
	}

	ProgramCache::~ProgramCache() = default;

	ImageProgram* ProgramCache::getProgram(const std::vector<const AbstractInclude*>& includes, const std::string& defines)
	{
		if (!m_prototype || m_capacity == 0)
			return nullptr;
		std::string key = defines;
		// A null include still adds its separator, so position matters: defines "D" with {A, null}
		// gives D, NUL, A's fingerprint, NUL, while {null, A} gives D, NUL, NUL, A's fingerprint.
		for (const AbstractInclude* include : includes)
			key.append(1, '\0').append(include ? include->fingerprint() : std::string());
		for (auto it = m_variants.begin(); it != m_variants.end(); ++it)
			if (it->first == key)
			{
				// Splicing relinks the list node without moving its contents, so `it` stays valid
				// for the return below.
				m_variants.splice(m_variants.begin(), m_variants, it);
				return it->second.get();
			}
		++m_compilations;
		auto variant = m_prototype->compileVariant(includes, defines);
		if (!variant)
			return nullptr;
		m_variants.emplace_front(std::move(key), std::move(variant));
		// The new variant is at the front and the capacity is at least 1 here, so the one dropped
		// is an older one. With capacity 1, each newly built variant destroys its predecessor.
		if (m_variants.size() > m_capacity)
			m_variants.pop_back();
		return m_variants.front().second.get();
	}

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
		// Map nodes stay in place when others are inserted, so pointers handed out earlier survive
		// later builds.
		return m_programs.emplace(std::move(key), std::move(program)).first->second.get();
	}

	Program* ProgramCache::get(const std::string& vertexSource, const std::string& fragmentSource, std::string* log)
	{
		// NUL never occurs in GLSL text, so it separates the stages unambiguously.
		std::string key = "graphics";
		// The leading stage word keeps graphics keys apart from the compute keys in the same map.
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
