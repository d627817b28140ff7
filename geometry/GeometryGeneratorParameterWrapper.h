#pragma once
// A geometry generator's numeric parameters as one vector for the host optimisers. Writing a
// vector (deserialize) batches the generator's change signals on the set's metadata, so that the
// frames are recomputed once per write, and not at all when nothing changed. The parts refer to
// the generator's parameters: the wrapper must not outlive the generator, nor the set.
//
// GeometryGenerator::createParameterWrapper decides what is wrapped: every double, 2-vector,
// 3-vector and 4 x 4 matrix parameter, and of each transformation setup either its matrix or, in
// iso-centre mode, its rotation and offset. The setup of a single frame ("transformationSetup-k")
// is wrapped only when a selected frame has the persistent index k (every frame counts as
// selected when none is). clone() gives a plain combined wrapper without the batching.
#include "host/core/ParameterWrapper.h"

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class GeometryGeneratorParameterWrapper : public CombinedParameterWrapper
	{
	public:
		explicit GeometryGeneratorParameterWrapper(SharedImageSet& set);
		~GeometryGeneratorParameterWrapper() override = default;

		/// One recomputation of the frames for the whole vector. A set without metadata (the
		/// wrapper was built for no projection set) is written without batching.
		void deserialize(const double* values) override;

		/// Takes over a part.
		void append(std::unique_ptr<ParameterWrapperBase> part) { m_children.push_back(std::move(part)); }

	private:
		SharedImageSet& m_set;
	};
}
