#pragma once
// Inverts the deformation of an image set (SharedImageSet::deformation). Status 0 with the inverse
// in inverse(); Unusable when the set has no deformation, Error when the deformation cannot be
// inverted here (only affine deformations can).
#include "host/lib/Algorithm.h"

#include <memory>

namespace Kestrion
{
	class Deformation;
	class SharedImageSet;

	class InvertDeformationAlgorithm : public Algorithm
	{
	public:
		explicit InvertDeformationAlgorithm(const SharedImageSet& set);
		~InvertDeformationAlgorithm() override;

		void compute() override;
		/// The inverse after a successful compute(), else null.
		std::shared_ptr<Deformation> inverse() const { return m_inverse; }

	private:
		const SharedImageSet& m_set;
		std::shared_ptr<Deformation> m_inverse;
	};
}
