/*
 * Converts between world points and image points of one frame through the frame's projective
 * matrix. project turns each point into texture coordinates, adapts them to the detector shape and
 * maps them into the requested frame with outputMatrix. backproject undoes that map first, then
 * unprojects onto the detector and returns rays. Texture coordinates are thus the common ground of
 * both directions, and their curved-detector formulas have to stay consistent with each other. No
 * state outlives a call.
 */
#include "geometry/PointProjection.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/DetectorScaling.h"
#include "data/PerFrameGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <optional>

namespace Kestrion::CT::Utils
{
	namespace
	{
		using Curvature = DetectorPropertiesDataComponent::Curvature;

		// Maps a clip-space vector back to a world point, dividing by w. The vector (0, 0, 1, 0)
		// gives the source, the one point whose projected x, y and w all vanish.
		Eigen::Vector3d unprojectThrough(const Eigen::Matrix4d& inverse, double a, double b, double c, double d)
		{
			const Eigen::Vector4d h = inverse * Eigen::Vector4d(a, b, c, d);
			return h.head<3>() / h.w();
		}

		/// Texture coordinates of the normalised device coordinates of a homogeneous point.
		Eigen::Vector2d textureOf(const Eigen::Vector4d& h) { return Eigen::Vector2d((h.x() / h.w() + 1.0) / 2.0, (h.y() / h.w() + 1.0) / 2.0); }

		/// Texture coordinates to the requested frame (`project`'s output side).
		Eigen::Matrix4d outputMatrix(const SharedImage& image, ImageMath::CoordinateType type)
		{
			switch (type)
			{
				case ImageMath::WorldCoordinates: return textureToWorldMatrix(image);
				case ImageMath::ImageCoordinates: return textureToImageMatrix(image);
				case ImageMath::PixelCoordinates: return textureToPixelMatrix(image);
				default: return Eigen::Matrix4d::Identity();
			}
		}

		// Drops w without dividing by it, so T has to be affine.
		Eigen::Vector2d applyPlanar(const Eigen::Matrix4d& T, const Eigen::Vector2d& p) { return (T * Eigen::Vector4d(p.x(), p.y(), 0, 1)).head<2>(); }

		/// Entry `frame` of a per-frame list, if present.
		template <class List>
		auto entry(const List& list, int frame) -> std::optional<typename List::value_type>
		{
			if (frame >= 0 && static_cast<size_t>(frame) < list.size())
				return list[static_cast<size_t>(frame)];
			return std::nullopt;
		}

		double curvedOffset(const DetectorPropertiesDataComponent& detector, int frame)
		{
			const auto offset = entry(detector.p_curvedOffsets.value(), frame);
			return offset ? offset->x() : 0.0;
		}

		// Empty both when no radius list is stored and when the list has no entry for the frame,
		// so that each caller can supply its own default.
		std::optional<double> curvedRadius(const DetectorPropertiesDataComponent& detector, int frame)
		{
			const auto& radii = detector.p_radius.value();
			if (!radii)
				return std::nullopt;
			const auto radius = entry(*radii, frame);
			return radius ? std::optional<double>(*radius) : std::nullopt;
		}

		/// Height (mm) of the frame's detector: the frame record's image, else the frame image itself.
		double frameHeight(const SharedImageSet& set, int frame)
		{
			const auto record = GeometryUtils::frameGeometry(set, frame);
			if (record && record->imageDescriptorWorld)
				return record->imageDescriptorWorld->descriptor.extent().y();
			return set.get(frame)->descriptor().extent().y();
		}

		/// What `project` needs besides the frame matrix.
		struct ProjectionModel
		{
			Curvature curvature = DetectorPropertiesDataComponent::FLAT;
			ConeBeamGeometry scalingGeometry; ///< legacy parameters, or defaults that keep measured sizes
			double detectorWidth = 0.0;      ///< mm; the unit of the cylinder computation
			double detectorHeight = 0.0;     ///< mm; the fan-beam row height
			double defaultRadius = 0.0;      ///< mm
		};

		// Dereferences the metadata unchecked: project must have established that it exists. A
		// curvature other than the three handled kinds gives no model, which project turns into an
		// empty result.
		std::optional<ProjectionModel> projectionModel(const SharedImageSet& set, int frame, const Eigen::Matrix4d& P)
		{
			const auto* metadata = ConeBeamMetadata::get(set);
			const bool legacy = metadata->usingLegacyGeometry();
			ProjectionModel model;
			if (legacy)
				model.scalingGeometry = metadata->geometry();
			const ConeBeamGeometry& g = model.scalingGeometry;
			const auto* detector = DetectorPropertiesDataComponent::get(set);
			// Fan-beam mode outranks the curvature of the detector component. CYLINDRICAL can
			// therefore come only from an existing component, which is why project may dereference
			// its detector pointer in that case.
			if (g.useFanBeam)
				model.curvature = DetectorPropertiesDataComponent::FANFLAT;
			else if (detector)
			{
				model.curvature = detector->p_curvature.value();
				if (model.curvature != DetectorPropertiesDataComponent::FLAT && model.curvature != DetectorPropertiesDataComponent::CYLINDRICAL &&
				    model.curvature != DetectorPropertiesDataComponent::FANFLAT)
					return std::nullopt;
			}
			const auto [width, distance] = getDetectorScaling(P, g);
			model.detectorWidth = legacy ? g.detSizeX : width;
			model.detectorHeight = legacy ? g.detSizeY : frameHeight(set, frame);
			model.defaultRadius = legacy ? g.sourceDetDistance - g.sourcePatDistance : distance;
			return model;
		}

		/// Flat texture coordinates of `t` carried onto the cylinder, in detector widths.
		Eigen::Vector2d onCylinder(const Eigen::Vector2d& t, const Eigen::Vector2d& pp, double W, double R, double o)
		{
			// Works in a plane with x along the detector and depth measured from the flat detector
			// (0) towards the source at (pp.x, W). e is the unit vector from the flat point to the
			// source; the cylinder axis passes through (0.5, R).
			const double delta = pp.x() - t.x();
			const double L = std::sqrt(delta * delta + W * W);
			const Eigen::Vector2d e(delta / L, W / L);
			// t0 is the distance along the ray to q, its closest point to the cylinder axis, and
			// h2 is the squared half chord. A ray that misses the cylinder has h2 < 0, and the
			// square root makes the result NaN.
			const double t0 = (0.5 - t.x()) * e.x() + R * e.y();
			const Eigen::Vector2d q(t.x() + t0 * e.x(), t0 * e.y());
			const double h2 = R * R - ((q.x() - 0.5) * (q.x() - 0.5) + (q.y() - R) * (q.y() - R));
			// The ray meets the circle at t0 - sqrt(h2) and t0 + sqrt(h2); the first is the
			// detector side. s is the source's distance to that hit as a fraction of L, so scaling
			// about pp moves column and row together.
			const double s = (std::sqrt(h2) + L - t0) / L;
			const Eigen::Vector2d moved = pp + (t - pp) * s;
			// The column is an arc length, not a chord. With W = R = 2, o = 0 and pp.x = 0.5, t.x
			// = 1 gives s = 0.970, moved.x = 0.985 and a column of about 0.990.
			return Eigen::Vector2d(0.5 + R * std::asin((moved.x() - 0.5) / R) - o, moved.y());
		}
	}

	Eigen::Matrix4d textureToImageMatrix(const SharedImage& image)
	{
		// Scaling comes before the centring shift: on a 400 mm wide image, x = 0.25 becomes 100 -
		// 200 = -100 mm.
		const Eigen::Vector3d extent = image.descriptor().extent();
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 0) = extent.x();
		m(1, 1) = extent.y();
		m(0, 3) = -0.5 * extent.x();
		m(1, 3) = -0.5 * extent.y();
		return m;
	}

	Eigen::Matrix4d textureToWorldMatrix(const SharedImage& image) { return image.matrixToWorld() * textureToImageMatrix(image); }

	Eigen::Matrix4d textureToPixelMatrix(const SharedImage& image) { return image.descriptorWorld().imageToPixelMatrix() * textureToImageMatrix(image); }

	std::vector<Eigen::Vector2d> project(SharedImageSet& set, int frame, std::vector<Eigen::Vector3d> points, ImageMath::CoordinateType type)
	{
		if (!ConeBeamMetadata::get(set))
			return {};
		// The frame's own geometry, whichever representation the set uses: the legacy parameters
		// alone would place per-frame sets wrongly.
		const Eigen::Matrix4d P = GeometryUtils::matrixGlToImageTopLeft(set, frame);
		if (!P.allFinite() || !set.get(frame))
			return {};
		const auto model = projectionModel(set, frame, P);
		if (!model)
			return {};
		const Eigen::Matrix4d T = outputMatrix(*set.get(frame), type);
		const auto* detector = DetectorPropertiesDataComponent::get(set);

		std::vector<Eigen::Vector2d> result;
		result.reserve(points.size());
		switch (model->curvature)
		{
			case DetectorPropertiesDataComponent::FLAT:
				for (const auto& X : points)
					result.push_back(applyPlanar(T, textureOf(P * X.homogeneous())));
				break;
			case DetectorPropertiesDataComponent::CYLINDRICAL:
			{
				// Lengths in detector widths.
				const double unit = model->detectorWidth;
				// The first three entries of the matrix's last row are the normal of the image
				// plane. Projected as a direction (w = 0), the normal lands on the principal
				// point, the foot of the perpendicular from the source.
				const Eigen::Vector4d v(P(3, 0), P(3, 1), P(3, 2), 0.0);
				const Eigen::Vector2d pp = textureOf(P * v);
				const double o = curvedOffset(*detector, frame) / unit;
				const double R = curvedRadius(*detector, frame).value_or(model->defaultRadius) / unit;
				const double W = getDetectorScaling(P, model->scalingGeometry).second / unit;
				for (const auto& X : points)
					result.push_back(applyPlanar(T, onCylinder(textureOf(P * X.homogeneous()), pp, W, R, o)));
				break;
			}
			case DetectorPropertiesDataComponent::FANFLAT:
			{
				const double s = getDetectorScaling(P, model->scalingGeometry).first;
				const double h = model->detectorHeight;
				const Eigen::Matrix4d inverse = P.inverse();
				const Eigen::Vector3d C = unprojectThrough(inverse, 0, 0, 1, 0);
				// World direction that changes only the vertical clip coordinate, hence the axis
				// along which the fan beam does not magnify.
				Eigen::Vector3d a = (inverse * Eigen::Vector4d(0, 1, 0, 0)).head<3>();
				if (a.norm() > 0.0)
					a.normalize();
				// N takes normalised device coordinates to millimetres counted from the image
				// corner: -1 becomes 0 and +1 becomes s or h.
				Eigen::Matrix4d N = Eigen::Matrix4d::Identity();
				N(0, 0) = N(0, 3) = s / 2;
				N(1, 1) = N(1, 3) = h / 2;
				const Eigen::Matrix4d Q = N * P;
				// Across the rows points are projected from the source; along the rows they reach
				// the detector unmagnified.
				for (const auto& X : points)
				{
					// V is the point's height above the source along a. Removing it before
					// projecting and adding it back afterwards keeps it unmagnified: with h = 200,
					// a central row at 100 mm and V = 30, the texture row is 130 / 200 = 0.65.
					const double V = (X - C).dot(a);
					const Eigen::Vector4d m = Q * (X - V * a).homogeneous();
					result.push_back(applyPlanar(T, Eigen::Vector2d((m.x() / m.w()) / s, (m.y() / m.w() + V) / h)));
				}
				break;
			}
		}
		return result;
	}

	std::vector<Geometry::LineSegment> backproject(const SharedImageSet& set, int frame, std::vector<Eigen::Vector2d> points, ImageMath::CoordinateType type)
	{
		const auto* metadata = ConeBeamMetadata::get(set);
		if (!metadata)
			return {};
		const ConeBeamGeometry* g = metadata->usingLegacyGeometry() ? &metadata->geometry() : nullptr;
		const auto* detector = DetectorPropertiesDataComponent::get(set);
		const Eigen::Matrix4d M = GeometryUtils::matrixGlToImageTopLeft(set, frame);
		if (!M.allFinite() || !set.get(frame))
			return {};
		Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
		// Other coordinate types keep the identity, so their points are read as texture
		// coordinates.
		if (type == ImageMath::WorldCoordinates || type == ImageMath::ImageCoordinates || type == ImageMath::PixelCoordinates)
			T = outputMatrix(*set.get(frame), type).inverse();

		const Eigen::Matrix4d inverse = M.inverse();
		auto unproject = [&inverse](double a, double b, double c, double d) { return unprojectThrough(inverse, a, b, c, d); };
		Eigen::Vector3d n = M.block<1, 3>(3, 0).transpose();
		if (n.norm() > 0.0)
			n.normalize();
		const Eigen::Vector3d C = unproject(0, 0, 1, 0);
		// Three corners of the plane at clip depth 1 give its width and its two in-plane axes; ey
		// points towards growing texture y.
		const Eigen::Vector3d left = unproject(-1, 0, 1, 1), right = unproject(1, 0, 1, 1), top = unproject(1, 1, 1, 1);
		const double width = (right - left).norm();
		const Eigen::Vector3d ex = (right - left) / width;
		const Eigen::Vector3d ey = (top - right).normalized();
		double D = std::abs(n.dot(C - left));

		// The far plane of the matrix need not be the detector: scale about the source onto it.
		double k = 1.0;
		if (g)
		{
			// With a detSizeX of 400 mm and a far plane 800 mm wide, k is 0.5 and each unprojected
			// point moves halfway to the source. Fan-beam geometry is scaled by distance instead.
			// Without legacy parameters k stays 1 and the far plane serves as the detector.
			if (g->detSizeX > 0.0 && !g->useFanBeam)
				k = g->detSizeX / width;
			else if (g->sourceDetDistance > 0.0)
				k = g->sourceDetDistance / D;
		}
		// Has to follow the choice of k, which divides by the unscaled distance, and precede Rc,
		// which falls back to the scaled one.
		D *= k;
		auto scaled = [&](const Eigen::Vector3d& Y) -> Eigen::Vector3d { return C + (Y - C) * k; };
		const Eigen::Vector3d Pc = scaled(unproject(0, 0, 1, 1));

		const int curvature = detector ? static_cast<int>(detector->p_curvature.value()) : DetectorPropertiesDataComponent::FLAT;
		const double o = curvature == DetectorPropertiesDataComponent::CYLINDRICAL ? curvedOffset(*detector, frame) : 0.0;
		const double Rc = curvature == DetectorPropertiesDataComponent::CYLINDRICAL ? curvedRadius(*detector, frame).value_or(D) : D;
		const double fanHeight = curvature == DetectorPropertiesDataComponent::FANFLAT ? frameHeight(set, frame) : (g ? g->detSizeY : 0.0);
		const bool fan = curvature == DetectorPropertiesDataComponent::FANFLAT || (g && g->useFanBeam);

		std::vector<Geometry::LineSegment> result;
		result.reserve(points.size());
		for (const auto& p : points)
		{
			const Eigen::Vector4d h = T * Eigen::Vector4d(p.x(), p.y(), 0, 1);
			const Eigen::Vector2d t = h.head<2>() / h.w();
			const Eigen::Vector2d c = 2.0 * t - Eigen::Vector2d::Ones();
			if (fan)
			{
				// Rays of one column leave a line source parallel to the rows.
				const Eigen::Vector3d F = scaled(unproject(c.x(), 0, 1, 1));
				// Source and detector point shift by the same d, so the ray stays perpendicular to
				// ey. With fanHeight = 200, row 0.65 gives d = 30 mm, the counterpart of V in
				// project.
				const double d = (t.y() - 0.5) * fanHeight;
				result.emplace_back(C + d * ey, F + d * ey);
				continue;
			}
			Eigen::Vector3d P = scaled(unproject(c.x(), c.y(), 1, 1));
			if (curvature == DetectorPropertiesDataComponent::CYLINDRICAL)
			{
				const double y = (P - Pc).dot(ey);
				// Reads the flat offset from the centre as arc length and adds the curved offset
				// that onCylinder subtracts. With Rc = 1000 mm and an arc of 100 mm, theta is 0.1:
				// the point lies 99.8 mm sideways and about 5 mm off the flat plane, against n.
				const double theta = ((P - Pc).dot(ex) + o) / Rc;
				P = Pc + y * ey + Rc * std::sin(theta) * ex - Rc * (1.0 - std::cos(theta)) * n;
			}
			result.emplace_back(C, P);
		}
		return result;
	}
}
