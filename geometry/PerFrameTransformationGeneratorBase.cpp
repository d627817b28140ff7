/*
 * Keeps one transformation setup per frame as a registered parameter named by its index, and
 * stores the length of the list with the configuration. configure settles that length before it
 * calls the base class, so that the entries are in place when their values are read.
 */
#include "geometry/PerFrameTransformationGeneratorBase.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT::detail
{
	namespace
	{
		std::string setupName(size_t k) { return "transformationSetup-" + std::to_string(k); }
	}

	PerFrameTransformationGeneratorBase::PerFrameTransformationGeneratorBase(const SharedImageSet& set) { resetSetups(set.size()); }

	PerFrameTransformationGeneratorBase::PerFrameTransformationGeneratorBase(const PerFrameTransformationGeneratorBase& other)
		: GeometryGenerator(other)
	{
		// Registration takes the address of an entry, so a copy creates and registers entries of
		// its own rather than sharing those of `other`.
		for (const auto& entry : other.m_transformationSetups)
		{
			m_transformationSetups.push_back(std::make_unique<SetupEntry>(entry->name(), entry->value()));
			for (const auto& [key, value] : entry->attributes())
				m_transformationSetups.back()->setAttribute(key, value);
			registerParameter(m_transformationSetups.back().get());
		}
	}

	void PerFrameTransformationGeneratorBase::resetSetups(int count)
	{
		m_transformationSetups.clear();
		for (int k = 0; k < count; ++k)
		{
			m_transformationSetups.push_back(std::make_unique<SetupEntry>(setupName(static_cast<size_t>(k))));
			registerParameter(m_transformationSetups.back().get());
		}
	}

	void PerFrameTransformationGeneratorBase::configure(const Properties* p)
	{
		if (!p)
			return;
		int n = 0;
		// With three entries, a count of 2 drops the last and keeps the others, a count of 5
		// replaces all of them with new ones, and a count of 3 changes nothing.
		if (p->param("numTransformationSetups", n))
		{
			if (n < 0)
				Log::logLazy(Log::Warning, "CT.GeometryGenerator", [&] { return "Ignoring the negative count numTransformationSetups = " + std::to_string(n) + "."; });
			else if (static_cast<size_t>(n) < m_transformationSetups.size())
				m_transformationSetups.resize(static_cast<size_t>(n));
			else if (static_cast<size_t>(n) > m_transformationSetups.size())
				resetSetups(n);
		}
		GeometryGenerator::configure(p);
	}

	void PerFrameTransformationGeneratorBase::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("numTransformationSetups", static_cast<std::uint64_t>(m_transformationSetups.size()));
		p->setParamAttributes("numTransformationSetups", {{"hidden", "true"}});
		GeometryGenerator::configuration(p);
	}
}
