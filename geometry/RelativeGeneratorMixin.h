#pragma once
// The part shared by generators that move the geometry of another generator, the nested one:
// it owns the nested generator (sub-property "generator", registered after the base's own
// parameters), creates it from a set or from a saved block, copies it with the generator and
// compares it. The nested generator is never shared: a generator built from a set holds a clone
// of the set's selected generator, or a snapshot of the frames when none is selected.
#include "data/ConeBeamMetadata.h"
#include "data/FullGeometryRepresentation.h"
#include "data/GeometryGenerator.h"
#include "frame/CTFactories.h"
#include "frame/sdk/SubProperty.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <string>

namespace Kestrion::CT::detail
{
	template <class Base>
	class RelativeGeneratorMixin : public Base
	{
	public:
		using GeneratorProperty = SubProperty<std::unique_ptr<GeometryGenerator>>;

		/// No nested generator (the state of a generator re-created from a saved list).
		RelativeGeneratorMixin() { this->registerParameter(&m_generator); }

		explicit RelativeGeneratorMixin(const SharedImageSet& set)
			: Base(set)
		{
			this->registerParameter(&m_generator);
			const auto* metadata = ConeBeamMetadata::get(set);
			const auto* selected = metadata ? metadata->selectedGenerator() : nullptr;
			if (selected && selected->get())
				m_generator.setValue(selected->get()->clone());
			else
				m_generator.setValue(std::make_unique<SnapshotGenerator>(set));
			m_generator.setAttribute("collapsible", "false");
		}

		RelativeGeneratorMixin(const RelativeGeneratorMixin& other)
			: Base(other)
		{
			this->registerParameter(&m_generator);
			if (other.m_generator)
				m_generator.setValue(other.m_generator->clone());
			for (const auto& [key, value] : other.m_generator.attributes())
				m_generator.setAttribute(key, value);
		}

		/// Creates the nested generator from the sub-block "generator" when none is held, or when the
		/// block names another registered kind than the one held (a saved block applied to a
		/// generator of another kind would load only the keys the two happen to share). Then the
		/// base's configure, which passes the sub-block on to the nested generator.
		void configure(const Properties* p) override
		{
			if (!p)
				return;
			if (const Properties* block = p->subProperties(m_generator.name()))
			{
				std::string kind;
				block->param("id", kind);
				if (!m_generator || (!kind.empty() && kind != m_generator->id()))
				{
					// An unregistered kind is reported by the factory; a held generator then stays.
					if (auto created = Singleton<GeometryGeneratorFactory>::instance().create(kind, std::nullopt); created || !m_generator)
						m_generator.setValue(std::move(created));
				}
			}
			Base::configure(p);
		}

		GeometryGenerator* nestedGenerator() const { return m_generator.get(); }

		GeneratorProperty m_generator{"generator"};

	protected:
		/// The nested generator's record of frame i. Without a nested generator (a saved kind that is
		/// not registered) the error is logged and the identity geometry of the frame is returned.
		GeometryUtils::FullGeometryRepresentation nestedRecord(const SharedImageSet& set, int i) const
		{
			if (m_generator)
				return m_generator->computeFullGeometryRepresentation(set, i);
			Log::logLazy(Log::Error, "CT.GeometryGenerator", [&] { return this->id() + " has no nested generator; frame " + std::to_string(i) + " gets the identity geometry."; });
			GeometryUtils::FullGeometryRepresentation identity;
			if (i >= 0 && i < set.size())
				identity.imageDescriptorWorld = set.get(i)->descriptorWorld();
			return identity;
		}

		/// Same mixin over the same base, and equal nested generators (or none on both sides).
		bool isEqual(const GeometryGenerator& g) const override
		{
			const auto* other = dynamic_cast<const RelativeGeneratorMixin*>(&g);
			if (!other)
				return false;
			if (!m_generator || !other->m_generator)
				return !m_generator && !other->m_generator;
			return *m_generator.get() == *other->m_generator.get();
		}
	};
}
