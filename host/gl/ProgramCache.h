#pragma once
// Compiled programs keyed by their complete source text, so that generated shaders (image
// expressions, reductions) are compiled once per distinct text. Used on the thread that owns the
// GL context, like every GL object. The cache owns its programs;
// pointers stay valid until clear(). Failed builds are not cached (the next request reports the
// failure again).
#include "host/gl/Program.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Kestrion::GL
{
	class ProgramCache
	{
	public:
		/// The process-wide cache used by the GL layer.
		static ProgramCache& global();

		/// The program of these vertex and fragment sources, built on first request; null on failure
		/// (with the log in `log`, when given).
		Program* get(const std::string& vertexSource, const std::string& fragmentSource, std::string* log = nullptr);
		/// The compute program of this source, as get().
		Program* getCompute(const std::string& computeSource, std::string* log = nullptr);

		/// Number of programs this cache has built (successfully or not).
		std::uint64_t compilations() const { return m_compilations; }
		std::size_t size() const { return m_programs.size(); }
		/// Destroys every program (on the thread that owns the context).
		void clear();

	private:
		Program* lookupOrBuild(std::string key, const std::function<std::unique_ptr<Program>()>& build);

		std::map<std::string, std::unique_ptr<Program>> m_programs;
		std::uint64_t m_compilations = 0;
	};
}
