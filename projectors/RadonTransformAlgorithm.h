#pragma once
// Sinogram of a single-channel image set over a range of angles, through the host's 2D Radon
// transform. The distortion correction runs it twice: coarsely over half a turn, then finely
// around the best angle; each run replaces the previous output.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Radon2D.h"
#include "host/lib/SharedImageSet.h"

#include <memory>

namespace Kestrion::CT
{
	class RadonTransformAlgorithm : public Algorithm
	{
	public:
		explicit RadonTransformAlgorithm(SharedImageSet& input);
		~RadonTransformAlgorithm() override;

		/// One image set whose representative frame has exactly one channel.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void compute() override;
		OwningDataList takeOutput() override;

		/// Spreads the non-zero pixels onto the bins instead of integrating along the rays (see
		/// Radon2D): much faster on sparse images.
		void setPixelDriven(bool on) { m_radon->setPixelDriven(on); }

		Parameter<double> p_minimumAngle{"minimumAngle", 0.0, this};
		Parameter<double> p_maximumAngle{"maximumAngle", 180.0, this};
		Parameter<double> p_stepAngle{"stepAngle", 1.0, this};

	private:
		SharedImageSet& m_input;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<Radon2D> m_radon;
	};
}
