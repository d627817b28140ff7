#pragma once
// Inverts the deformation of an image set (SharedImageSet::deformation) or one given explicitly.
// Affine deformations invert in closed form. Others (free-form, dense) invert by fixed-point
// iteration on the pixel grid of the set's representative frame: the inverse at p is the point q
// with q + d(q) = p, reached by q <- p - d(q) from q = p, "iterations" times; the result is a
// dense deformation on that grid. The iteration converges where the deformation's displacement
// changes by less than the distance moved (a Jacobian of d below 1), which holds for every
// deformation that keeps the order of points.
//
// Status 0 with the inverse in inverse(); Unusable when there is no deformation, "iterations" is
// below 1 or the set has no frame to sample on; Error when the deformation cannot be inverted here
// (a singular or projective matrix, a result that is not finite).
#include "frame/sdk/Parameter.h"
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
		/// Inverts `deformation` (not the set's own), sampled on the set's representative frame.
		InvertDeformationAlgorithm(const SharedImageSet& set, std::shared_ptr<const Deformation> deformation);
		~InvertDeformationAlgorithm() override;

		void compute() override;
		/// The inverse after a successful compute(), else null.
		std::shared_ptr<Deformation> inverse() const { return m_inverse; }
		/// Largest distance (mm) by which the inverse misses over the grid after the last compute.
		double residual() const { return m_residual; }

		Parameter<int> p_iterations{"iterations", 20, this};

	private:
		const SharedImageSet& m_set;
		std::shared_ptr<const Deformation> m_deformation;
		std::shared_ptr<Deformation> m_inverse;
		double m_residual = 0.0;
	};
}
