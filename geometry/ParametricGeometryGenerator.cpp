/*
 * Describes a circular scan by six numbers and a rigid matrix X, obtained by converting a legacy
 * geometry or by fitting the per-frame geometry of a set. Both routes write the same parameters,
 * from which computeFullGeometryRepresentationImpl builds a frame's OpenGL model-view and frustum.
 * The fit inverts that model-view chain, so a change to the order or sign of a factor there must
 * be matched in trajectoryBase, fit and the legacy conversion. The steps of the fit depend on
 * their order: the detector rotation feeds the sweep, the sweep gives the angle range, and the
 * range is needed for X.
 */
#include "geometry/ParametricGeometryGenerator.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "data/RelativeEquality.h"
#include "data/SourceDataComponent.h"
#include "host/core/Log.h"
#include "host/lib/CircleFit.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		constexpr double kDegToRad = std::numbers::pi / 180.0;

		Eigen::Matrix4d translation(const Eigen::Vector3d& v) { return Pose::translationMatrix(v); }

		Eigen::Matrix4d rotation(double degrees, const Eigen::Vector3d& axis) { return Pose::rotationMatrix(degrees, axis); }

		Eigen::Matrix3d rotation3(double degrees, const Eigen::Vector3d& axis) { return Eigen::AngleAxisd(degrees * kDegToRad, axis).toRotationMatrix(); }

		/// The rotation shared by every frame's model-view before the frame angle: Rz(dr) Rx(-90) Rz(180).
		Eigen::Matrix3d trajectoryBase(double detRotation, double theta)
		{
			return rotation3(detRotation, Eigen::Vector3d::UnitZ()) * rotation3(-90.0, Eigen::Vector3d::UnitX()) *
				rotation3(180.0 + theta, Eigen::Vector3d::UnitZ());
		}

		// Frame 90 of 181 with a range of 180 sits at 90 / 180 * 180 = 90 degrees. A count of 1 or
		// less, such as the -1 used for a frame without a detector component, gives 0 and avoids a
		// division by zero.
		double frameAngle(const Eigen::Vector2i& indexAndRange, double angleRange)
		{
			const int n = indexAndRange[1];
			return n > 1 ? (double(indexAndRange[0]) / double(n - 1)) * angleRange : 0.0;
		}

		/// a - b reduced to [-pi, pi].
		double angleDifference(double a, double b)
		{
			// std::fmod keeps the sign of its argument, so negative results are moved up by a full
			// turn before the two angles are compared.
			const auto reduce = [](double x) {
				x = std::fmod(x, 2 * std::numbers::pi);
				return x < 0 ? x + 2 * std::numbers::pi : x;
			};
			// Taking the short way round keeps a step across the wrap small: 10 degrees minus 350
			// degrees is -340, which becomes 20.
			double d = reduce(a) - reduce(b);
			if (d > std::numbers::pi)
				d -= 2 * std::numbers::pi;
			else if (d < -std::numbers::pi)
				d += 2 * std::numbers::pi;
			return d;
		}

		void warn(const std::string& message) { Log::logLazy(Log::Warning, "", [&] { return message; }); }
	}

	ParametricGeometryGenerator::ParametricGeometryGenerator() = default;

	ParametricGeometryGenerator::ParametricGeometryGenerator(const ConeBeamGeometry& g)
	{
		// With more than five records, entry 5 takes the place of the shift computed from the tilt
		// angle. The source-side shift is the same length scaled by SPD / SDD: 10 at a distance of
		// 1000 becomes 5 at 500.
		const double tiltShift = g.geometryRecords.size() > 5 ? g.geometryRecords[5] : g.sourceDetDistance * std::tan(g.angleTilt * kDegToRad);
		const double sourceSideShift = g.geometryRecords.size() > 5 ? g.sourcePatDistance / g.sourceDetDistance * g.geometryRecords[5]
																	: g.sourcePatDistance * std::tan(g.angleTilt * kDegToRad);
		const double a0 = g.angles.empty() ? 0.0 : g.angles.front();
		p_sourceDetDistance.setValue(g.sourceDetDistance);
		p_sourcePatDistance.setValue(g.sourcePatDistance);
		p_detSrcXShift.setValue(g.detOffsetX);
		// The range holds the span alone, and the start angle a0 goes into X below. Angles 10, 20,
		// 30 give a range of 20 and a0 = 10.
		p_angleRange.setValue(g.angles.size() >= 2 ? g.angles.back() - a0 : g.angleRange);
		p_detShear.setValue(Eigen::Vector2d(g.detShearX, -g.detShearY - tiltShift));
		p_detRotation.setValue(g.detRotation);

		// The legacy model applies the start angle of explicit angles and the source-side tilt shift
		// before the iso-matrix, in the trajectory frame; both become part of X so that the iso
		// rotation about x and y acts on them as it does in the legacy matrices.
		const Eigen::Matrix4d x = translation(Eigen::Vector3d(0, 0, sourceSideShift)) * rotation(a0, Eigen::Vector3d::UnitZ()) * g.isoMatrix();
		auto& setup = m_transformationSetup.value();
		setup.p_isoRotationCenter.setValue(g.isoMatRotCtr);
		setup.p_transformation.setValue(x);
		setup.p_useIsoCenterParameters.setValue(true);

		// Each angle is compared with a multiple of the first step: 0, 10, 25 gives 25 - 2 * 10 =
		// 5 and warns. The negated comparison reports NaN as well.
		for (size_t j = 2; j < g.angles.size(); ++j)
			if (!(std::abs((g.angles[j] - a0) - double(j) * (g.angles[1] - a0)) <= 0.001))
			{
				warn("angles are not equidistant, switch to ParametricGeometryGenerator might lose angles information.");
				break;
			}
		if (g.useMatrices && (!g.projectionMatrices.empty() || !g.modelMatrices.empty()))
			warn("The stored frame matrices of the legacy geometry are not carried over to the parametric geometry.");
		if (!g.offsets.empty() || g.geometryRecords.size() > 9 || !g.frameIsoMatrices.empty())
			warn("The per-frame offsets, records and motion of the legacy geometry are not carried over to the parametric geometry.");
		if (g.useFramePars && (g.framePars.frameCount() > 0 || !g.framePars.isoMatrix(0).isIdentity(0.0)))
			warn("The per-frame corrections of the legacy geometry are not carried over to the parametric geometry.");
	}

	ParametricGeometryGenerator::ParametricGeometryGenerator(const SharedImageSet& set)
		: GlobalTransformationGeneratorBase(set)
	{
		fit(set);
	}

	ParametricGeometryGenerator ParametricGeometryGenerator::getOrFitParametricGeometry(const SharedImageSet& set)
	{
		const auto* metadata = ConeBeamMetadata::get(set);
		if (!metadata)
		{
			Log::logLazy(Log::Error, "", [] { return "The set carries no cone-beam metadata."; });
			return {};
		}
		if (metadata->usingLegacyGeometry())
			return ParametricGeometryGenerator(metadata->geometry());
		// A selected generator of another class fails the cast and falls through to the fit, as
		// does a set without a selection.
		if (const auto* entry = metadata->p_selectedGenerator.value() ? metadata->selectedGenerator() : nullptr)
			if (const auto* parametric = dynamic_cast<const ParametricGeometryGenerator*>(entry->get()))
				return *parametric;
		return ParametricGeometryGenerator(set);
	}

	GeometryUtils::FullGeometryRepresentation ParametricGeometryGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const
	{
		const Eigen::Vector3d extent = i >= 0 && i < set.size() ? set.get(i)->descriptor().extent() : Eigen::Vector3d::Zero();
		const auto* detector = DetectorDataComponent::get(set, i);
		const Eigen::Vector2i indexAndRange = detector ? detector->p_persistentIndexAndRange.value() : Eigen::Vector2i(-1, -1);
		const double theta = frameAngle(indexAndRange, p_angleRange.value());
		const double sdd = p_sourceDetDistance.value();
		const Eigen::Vector2d& shear = p_detShear.value();

		Eigen::Matrix4d view = translation(Eigen::Vector3d(0, 0, -p_sourcePatDistance.value())) * rotation(p_detRotation.value(), Eigen::Vector3d::UnitZ()) *
			translation(Eigen::Vector3d(p_detSrcXShift.value(), 0, 0)) * rotation(-90.0, Eigen::Vector3d::UnitX()) *
			rotation(180.0 + theta, Eigen::Vector3d::UnitZ()) * m_transformationSetup->p_transformation.value();
		// The detector window is scaled to the near plane by similar triangles, with k = 1/4. For
		// SDD 1000, an extent of 400 and no shear, the near plane at 250 spans -50 to 50, and the
		// far plane lies at the detector distance.
		const double n = sdd / 4.0, k = n / sdd;
		const Eigen::Matrix4d projection =
			ProjectiveGeometry::frustumMatrix((shear.x() - extent.x() / 2) * k, (shear.x() + extent.x() / 2) * k, (-shear.y() - extent.y() / 2) * k, (-shear.y() + extent.y() / 2) * k, n, sdd);
		return GeometryUtils::frameGeometryFromOpenGLMatrix(projection * view, Eigen::Vector2d(extent.x(), extent.y()));
	}

	bool ParametricGeometryGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const ParametricGeometryGenerator*>(&other);
		if (!o)
			return false;
		const auto numbers = [](const ParametricGeometryGenerator& g) {
			return Eigen::Matrix<double, 5, 1>(g.p_sourceDetDistance.value(), g.p_sourcePatDistance.value(), g.p_angleRange.value(), g.p_detSrcXShift.value(),
				g.p_detRotation.value());
		};
		const auto& a = *m_transformationSetup;
		const auto& b = *o->m_transformationSetup;
		return relativelyEqual(numbers(*this), numbers(*o)) && relativelyEqual(p_detShear.value(), o->p_detShear.value()) &&
			relativelyEqual(a.p_transformation.value(), b.p_transformation.value()) && a.p_reference.value() == b.p_reference.value() &&
			a.p_keepSourceFixedRelativeToDetector.value() == b.p_keepSourceFixedRelativeToDetector.value();
	}

	void ParametricGeometryGenerator::fit(const SharedImageSet& set)
	{
		// The frames taken: the selected ones, every frame when none is selected.
		struct Frame
		{
			Eigen::Vector3d source;        // detector space
			Eigen::Matrix4d view;          // OpenGL model-view: world to eye
			Eigen::Vector3d sourceWorld;
			Eigen::Vector2i indexAndRange;
		};
		std::vector<Frame> frames;
		const Eigen::Matrix4d flip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
		for (int i : set.selection().indices(set.size(), 2))
		{
			// A frame lacking either component is left out, so `frames` can be shorter than the
			// selection and later steps must not use its positions as frame indices.
			const auto* source = SourceDataComponent::get(set, i);
			const auto* detector = DetectorDataComponent::get(set, i);
			if (!source || !detector)
				continue;
			const Eigen::Vector3d& s = source->p_locationSourceInDetectorSpace.value();
			const Eigen::Matrix4d& w = detector->p_matrixWorldToDetector.value();
			// Detector space is the camera frame moved from the source to the image centre, with y
			// and z opposite to the OpenGL eye frame.
			frames.push_back({s, flip * translation(-s) * w, GeometryUtils::sourcePositionWorld(GeometryUtils::FullGeometryRepresentation(*source, *detector)),
				detector->p_persistentIndexAndRange.value()});
		}
		if (frames.empty())
			return Log::logLazy(Log::Error, "", [] { return "No frame geometry to fit a parametric trajectory to."; });
		const double count = double(frames.size());

		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
		for (const auto& f : frames)
			mean += f.source;
		mean /= count;
		// The source lies on the negative z side of the detector, hence the signs: a mean of (3,
		// -2, -1000) gives a shear of (-3, 2) and an SDD of 1000.
		p_detShear.setValue(Eigen::Vector2d(-mean.x(), -mean.y()));
		p_sourceDetDistance.setValue(-mean.z());

		std::vector<Eigen::Vector3d> points;
		for (const auto& f : frames)
			points.push_back(f.sourceWorld);
		Eigen::Vector3d centre;
		double radius = 0.0;
		Eigen::Matrix3d axes;
		// On failure the rotation, source distance, x shift, angle range and X keep their previous
		// values, while the shear and SDD above are already set.
		if (!Geometry::fitCircle3D(points, centre, radius, axes))
			return Log::logLazy(Log::Error, "", [] { return "The source positions do not determine a circular trajectory."; });

		// The trajectory normal appears in every eye frame as (-sin dr, cos dr, 0); its sign is
		// chosen so that the detector rotation stays within +-90 degrees.
		Eigen::Vector3d normal = axes.row(2).transpose();
		Eigen::Vector3d inEye = Eigen::Vector3d::Zero();
		Eigen::Vector3d isoInEye = Eigen::Vector3d::Zero();
		for (const auto& f : frames)
		{
			// The normal is a direction and takes the rotation block alone, while the centre is a
			// point and needs the full matrix.
			inEye += f.view.block<3, 3>(0, 0) * normal;
			isoInEye += (f.view * centre.homogeneous()).head<3>();
		}
		if (inEye.y() < 0)
		{
			normal = -normal;
			inEye = -inEye;
		}
		isoInEye /= count;
		// atan2 depends on the ratio of its arguments, so the summed normal needs no division by
		// the count, unlike the centre.
		const double detRotation = std::atan2(-inEye.x(), inEye.y()) / kDegToRad;
		p_detRotation.setValue(detRotation);
		p_sourcePatDistance.setValue(-isoInEye.z());
		// In the model the trajectory centre lies at (s cos dr, s sin dr, -SPD) in the eye frame,
		// where s is detSrcXShift. Projecting onto (cos dr, sin dr) therefore recovers s.
		p_detSrcXShift.setValue(isoInEye.x() * std::cos(detRotation * kDegToRad) + isoInEye.y() * std::sin(detRotation * kDegToRad));

		// Sweep of the sources about the normal, in the trajectory frame of the first frame taken.
		const Frame& first = frames.front();
		const Eigen::Matrix3d firstFrame = trajectoryBase(detRotation, 0.0).transpose() * first.view.block<3, 3>(0, 0);
		// Adding up the steps between neighbouring frames lets the sweep exceed a full turn. It
		// needs neighbours less than 180 degrees apart, since a larger step is counted the short
		// way round.
		double sweep = 0.0, previous = 0.0;
		for (size_t j = 0; j < frames.size(); ++j)
		{
			const Eigen::Vector3d q = firstFrame * (frames[j].sourceWorld - centre);
			const double alpha = std::atan2(q.y(), q.x());
			if (j > 0)
				sweep += angleDifference(alpha, previous);
			previous = alpha;
		}
		// As theta grows, the source turns the opposite way in the trajectory frame, hence the
		// minus sign.
		double angleRange = -sweep / kDegToRad;
		const Eigen::Vector2i& firstIndex = first.indexAndRange;
		// Indices 10 and 50 of 101 with a measured 80 degrees give 80 * 100 / 40 = 200. When the
		// indices do not allow this, the sweep itself is taken as the range.
		const Eigen::Vector2i& lastIndex = frames.back().indexAndRange;
		// A sweep over frames k0 .. k1 of an acquisition of N frames is (k1 - k0) / (N - 1) of the range.
		if (firstIndex[1] > 1 && lastIndex[1] == firstIndex[1] && lastIndex[0] > firstIndex[0])
			angleRange *= double(firstIndex[1] - 1) / double(lastIndex[0] - firstIndex[0]);
		p_angleRange.setValue(angleRange);

		// Taking out the first frame's own angle leaves the rotation of X, so the model gives that
		// frame its orientation back. The translation then carries the fitted circle centre to the
		// origin.
		const Eigen::Matrix3d rotationX = trajectoryBase(detRotation, frameAngle(firstIndex, angleRange)).transpose() * first.view.block<3, 3>(0, 0);
		Eigen::Matrix4d x = Eigen::Matrix4d::Identity();
		x.block<3, 3>(0, 0) = rotationX;
		x.block<3, 1>(0, 3) = -rotationX * centre;
		m_transformationSetup->p_transformation.setValue(x);
	}
}
