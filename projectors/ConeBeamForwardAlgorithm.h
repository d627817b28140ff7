#pragma once
// Forward projection of a volume set into a projection set through an exchangeable linear
// operator (a GL cone-beam projector unless configured otherwise), either into a new set shaped
// like the given projections (handed over by takeOutput) or into the given projections.
//
// `createBall` projects a ball of radius 4 voxels about the volume centre instead of the volume:
// the ball is built in a copy of the volume, so the caller's volume keeps its contents.
//
// Status: Error while running, then Success or Error after the operator's result.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"
#include "operators/LinearOperatorSubProperty.h"

#include <memory>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamForwardAlgorithm : public Algorithm
	{
	public:
		/// Projections first, then the volume.
		ConeBeamForwardAlgorithm(SharedImageSet& projections, SharedImageSet& volume);
		~ConeBeamForwardAlgorithm() override;

		/// Exactly two image sets in either order: a volume (frames with more than one slice, not
		/// projection data) and a projection set with cone-beam metadata.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void compute() override;
		OwningDataList takeOutput() override;

		/// The ball that `createBall` projects: 1 at voxels whose index lies closer than 4 to
		/// (width / 2, height / 2, slices / 2), 0 elsewhere, in a copy of `volume`.
		static std::unique_ptr<SharedImageSet> ballVolume(const SharedImageSet& volume);

		Parameter<bool> p_createNew{"createNew", true, this};
		Parameter<bool> p_createBall{"createBall", false, this};
		LinearOperatorSubProperty p_projector;

	private:
		SharedImageSet& m_projections;
		SharedImageSet& m_volume;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
