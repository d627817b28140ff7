#pragma once
// Generator base with one transformation setup per frame, "transformationSetup-k" for the frame
// whose persistent index is k. Entries are held by pointer: they are registered with the
// generator by address and must never move.
#include "data/GeometryGenerator.h"
#include "frame/sdk/SubProperty.h"
#include "geometry/RelativeTransformationSetupWrapper.h"

#include <memory>
#include <vector>

namespace Kestrion::CT::detail
{
	class PerFrameTransformationGeneratorBase : public GeometryGenerator
	{
	public:
		using SetupEntry = SubProperty<RelativeTransformationSetupWrapper>;
		using SetupList = std::vector<std::unique_ptr<SetupEntry>>;

		/// An empty list.
		PerFrameTransformationGeneratorBase() = default;
		/// One identity setup per frame of the set.
		explicit PerFrameTransformationGeneratorBase(const SharedImageSet& set);
		/// Copies every setup under its name.
		PerFrameTransformationGeneratorBase(const PerFrameTransformationGeneratorBase& other);

		/// Reads "numTransformationSetups" first: a smaller count cuts the tail, a larger one
		/// replaces the list by fresh setups, a negative one is refused with a warning.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		SetupList& transformationSetups() { return m_transformationSetups; }
		const SetupList& transformationSetups() const { return m_transformationSetups; }

	protected:
		void resetSetups(int count);

		SetupList m_transformationSetups;
	};
}
