#pragma once
// A circular cone-beam trajectory of six numbers plus one rigid transformation X that places it
// in the world ("transformationSetup"). Frame k of N sits at the angle k / (N - 1) * angleRange.
//
// Model-view of a frame: T(0, 0, -SPD) Rz(detRotation) T(detSrcXShift, 0, 0) Rx(-90) Rz(180 + theta) X.
// The detector window of the frustum is centred on (shearX, -shearY) at distance SDD, so the
// shear moves the detector against the source (principal point), not the scene. With this form a
// generator converted from a legacy geometry reproduces the legacy frame matrices.
#include "frame/sdk/Parameter.h"
#include "geometry/GlobalTransformationGeneratorBase.h"

#include <Eigen/Core>

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	class ParametricGeometryGenerator : public detail::GlobalTransformationGeneratorBase
	{
	public:
		ParametricGeometryGenerator();
		/// Converted from the legacy parameters; what the legacy geometry holds beyond them (stored
		/// matrices, per-frame offsets, corrections and motion, non-equidistant angles) is named in
		/// a warning and left out.
		explicit ParametricGeometryGenerator(const ConeBeamGeometry& geometry);
		/// Fitted to the set's per-frame geometry (the selected frames, all when none is selected).
		explicit ParametricGeometryGenerator(const SharedImageSet& set);
		ParametricGeometryGenerator(const ParametricGeometryGenerator&) = default;

		/// The legacy conversion, a copy of the selected parametric generator, or a fit.
		static ParametricGeometryGenerator getOrFitParametricGeometry(const SharedImageSet& set);

		std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<ParametricGeometryGenerator>(*this); }
		std::string id() const override { return "ParametricGeometryGenerator"; }

		Parameter<double> p_sourceDetDistance{"sourceDetDistance", 0.0, this};
		Parameter<double> p_sourcePatDistance{"sourcePatDistance", 0.0, this};
		Parameter<double> p_angleRange{"angleRange", 0.0, this};
		Parameter<double> p_detSrcXShift{"detSrcXShift", 0.0, this};
		Parameter<double> p_detRotation{"detRotation", 0.0, this};
		Parameter<Eigen::Vector2d> p_detShear{"detShear", Eigen::Vector2d::Zero(), this};

	protected:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const override;
		/// The six numbers to a relative 1e-12, and the transformation setup (matrix, reference and
		/// source rule), since both change the frames.
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		void fit(const SharedImageSet& set);
	};
}
