#pragma once
// Compiled programs keyed by their complete source text, so that generated shaders (image
// expressions, reductions) are compiled once per distinct text. A cache made around a prototype
// image program keeps compiled variants of it instead (getProgram), at most `capacity`, the least
// recently used going first. Used on the thread that owns the
// GL context, like every GL object. The cache owns its programs;
// pointers stay valid until clear(). Failed builds are not cached (the next request reports the
// failure again).
#include "host/gl/AbstractInclude.h"
#include "host/gl/Program.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace Kestrion::GL
{
	class ImageProgram;

	class ProgramCache
	{
	public:
		ProgramCache();
		ProgramCache(std::unique_ptr<ImageProgram> prototype, std::size_t capacity);
		~ProgramCache();
		ProgramCache(const ProgramCache&) = delete;
		ProgramCache& operator=(const ProgramCache&) = delete;

		/// The process-wide cache used by the GL layer.
		static ProgramCache& global();

		/// The program of these vertex and fragment sources, built on first request; null on failure
		/// (with the log in `log`, when given).
		Program* get(const std::string& vertexSource, const std::string& fragmentSource, std::string* log = nullptr);
		/// The compute program of this source, as get().
		Program* getCompute(const std::string& computeSource, std::string* log = nullptr);

		/// The prototype's variant with these includes (null entries: absent) and defines, compiled
		/// on first request; null on failure or without a prototype. Valid until the next request.
		ImageProgram* getProgram(const std::vector<const AbstractInclude*>& includes, const std::string& defines);

		/// Number of programs this cache has built (successfully or not).
		std::uint64_t compilations() const { return m_compilations; }
		std::size_t size() const { return m_programs.size(); }
		/// Destroys every program (on the thread that owns the context).
		void clear();

	private:
		Program* lookupOrBuild(std::string key, const std::function<std::unique_ptr<Program>()>& build);

		std::map<std::string, std::unique_ptr<Program>> m_programs;
		std::unique_ptr<ImageProgram> m_prototype;
		std::size_t m_capacity = 0;
		std::list<std::pair<std::string, std::unique_ptr<ImageProgram>>> m_variants; ///< most recently used first
		std::uint64_t m_compilations = 0;
	};
}
