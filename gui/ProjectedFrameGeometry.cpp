/*
 * Works out where a projection frame stands in space and lays its image there. setupProjection
 * yields the matrix and detector size, computeAnnotations turns them into corners, coloured lines
 * and quads, and showSlice draws the image over the quads, placing each strip with stripPlacement.
 * A (set, frame) pair from the first step makes the second one use the set's own rays instead of
 * the matrix. The order of the corners within a quad is shared by all of these steps and must not
 * change in one of them alone.
 */
#include "gui/ProjectedFrameGeometry.h"

#include "data/ConeBeamGeometry.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "geometry/PointProjection.h"
#include "host/core/Log.h"
#include "host/gui/GlSliceRendererImage.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlObject.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>
#include <epoxy/gl.h>

#include <cmath>
#include <limits>

namespace Kestrion::CT::ProjectedFrameGeometry
{
	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamDisplay.Controller";

		// A null set, or one without detector properties, counts as flat.
		int curvature(const SharedImageSet* set)
		{
			const DetectorPropertiesDataComponent* properties = set ? DetectorPropertiesDataComponent::get(*set) : nullptr;
			return properties ? int(properties->p_curvature.value()) : int(DetectorPropertiesDataComponent::FLAT);
		}

		/// Length of the detector's centre row on the far plane of M.
		double fanWidth(const Eigen::Matrix4d& M)
		{
			// Takes the middles of the left and right edges, (-1, 0) and (1, 0) at depth 1, back
			// to world space. The division by w is needed because the inverse of a projective
			// matrix gives homogeneous points.
			const Eigen::Matrix4d inverse = M.inverse();
			const Eigen::Vector4d a = inverse * Eigen::Vector4d(-1.0, 0.0, 1.0, 1.0);
			const Eigen::Vector4d b = inverse * Eigen::Vector4d(1.0, 0.0, 1.0, 1.0);
			return (a.head<3>() / a.w() - b.head<3>() / b.w()).norm();
		}

		// Adds one entry to both lists for each end, so vertices and colours stay in step and two
		// consecutive vertices form a line.
		void addLine(Annotations& a, const Eigen::Vector3d& p, const Eigen::Vector3f& pc, const Eigen::Vector3d& q, const Eigen::Vector3f& qc)
		{
			a.vertices.push_back(p);
			a.colors.push_back(pc);
			a.vertices.push_back(q);
			a.colors.push_back(qc);
		}
	}

	// The legacy geometry wins for the matrix and the size even when a set is given too; the set
	// then still supplies the focus flag and the returned pair.
	std::optional<FrameOfSet> setupProjection(SharedImageSet* set, const ConeBeamGeometry* legacy, int frameCount, int frame, Eigen::Matrix4d& M, bool& focus, double& width, double& height)
	{
		std::optional<FrameOfSet> result;
		if (legacy)
			M = legacy->matrix(frame, frameCount);
		else if (set && frame >= 0 && frame < set->size())
			M = GeometryUtils::matrixGlToImage(*set, frame);
		else
			M = Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN());
		focus = false;
		if (set)
		{
			result = FrameOfSet(set, frame);
			focus = frame == set->focusIndex();
		}
		if (legacy)
		{
			width = legacy->useFanBeam ? fanWidth(M) : legacy->detSizeX;
			height = legacy->detSizeY;
		}
		else
		{
			// Without a set or an image the size stays 0, which the later steps take as nothing to
			// draw.
			const SharedImage* image = set ? set->get(frame) : nullptr;
			const Eigen::Vector3d extent = image ? image->descriptor().extent() : Eigen::Vector3d::Zero();
			width = extent.x();
			height = extent.y();
			if (curvature(set) == DetectorPropertiesDataComponent::FANFLAT)
				width = fanWidth(M);
		}
		return result;
	}

	std::optional<Annotations> computeAnnotations(const Eigen::Matrix4d& M, double width, double height, bool focus, bool fanBeam, const std::optional<FrameOfSet>& frame)
	{
		Annotations a;
		Eigen::Vector3d c0, c1, c2, c3, source, s0, s1;
		if (frame)
		{
			const int n = curvature(frame->first) == DetectorPropertiesDataComponent::CYLINDRICAL ? 8 : 1;
			std::vector<Eigen::Vector2d> points;
			// Point 2k lies at (k/n, 0) and point 2k+1 at (k/n, 1), so neighbouring strips share
			// two points. A cylindrical detector with n = 8 gives 18 points, and its corners at u
			// = 1 are the rays 16 and 17.
			for (int k = 0; k <= n; ++k)
			{
				points.emplace_back(double(k) / n, 0.0);
				points.emplace_back(double(k) / n, 1.0);
			}
			const auto rays = Utils::backproject(*frame->first, frame->second, points, ImageMath::TextureCoordinates);
			if (rays.size() != points.size())
				return std::nullopt;
			c0 = rays[0].end();
			c1 = rays[1].end();
			c2 = rays[size_t(2 * n + 1)].end();
			c3 = rays[size_t(2 * n)].end();
			for (int k = 0; k < n; ++k)
				a.quads.push_back({rays[size_t(2 * k)].end(), rays[size_t(2 * k + 1)].end(), rays[size_t(2 * k + 2)].end(), rays[size_t(2 * k + 3)].end()});
			// The starts of the rays at v = 0 and v = 1 are kept apart because a fan beam draws
			// its source as a line between them.
			source = s0 = rays[0].start();
			s1 = rays[1].start();
			a.detectorHeight = (c1 - c0).norm();
		}
		else
		{
			if (width == 0.0)
				return std::nullopt;
			ProjectiveGeometry::reproject(M, {0.0, 0.0}, width, source, c0);
			ProjectiveGeometry::reproject(M, {0.0, 1.0}, width, source, c1);
			ProjectiveGeometry::reproject(M, {1.0, 1.0}, width, source, c2);
			ProjectiveGeometry::reproject(M, {1.0, 0.0}, width, source, c3);
			// The corners c0 to c3 run around the detector, while a quad lists both v values of
			// the lower u first, hence c3 before c2.
			a.quads.push_back({c0, c1, c3, c2});
			// The matrix gives a single source point, so the source line is spread around it,
			// parallel to the detector's edge and as long: an edge of 300 puts the ends 150 to
			// either side.
			s0 = source - (c1 - c0) / 2.0;
			s1 = source + (c1 - c0) / 2.0;
			a.detectorHeight = height;
		}

		const Eigen::Vector3f& A = sourceColor;
		const Eigen::Vector3f& B = focus ? focusDetectorColor : detectorColor;
		addLine(a, c0, B, c1, B);
		addLine(a, c2, B, c3, B);
		if (!fanBeam)
			for (const Eigen::Vector3d* c : {&c0, &c1, &c2, &c3})
				addLine(a, source, A, *c, B);
		else
		{
			addLine(a, s0, A, s1, A);
			addLine(a, s0, A, c0, B);
			addLine(a, s0, A, c3, B);
			addLine(a, s1, A, c1, B);
			addLine(a, s1, A, c2, B);
		}
		// The edges at v = 0 and v = 1 are drawn strip by strip so that they follow a curved
		// detector. With eight strips and no fan beam this makes 2 + 4 + 16 = 22 lines, or 44
		// vertices.
		for (const Quad& q : a.quads)
		{
			addLine(a, q[0], B, q[2], B);
			addLine(a, q[1], B, q[3], B);
		}
		return a;
	}

	// Scales the whole image to n strip widths and shifts it so that part k lands on its quad. For
	// n = 8, k = 0, a strip width of 50 and ex = 400, the part is centred at x = -175 and reaches
	// from -200 to -150, and the image centre C lies 175 along e1 from the strip's centre.
	StripPlacement stripPlacement(const Quad& q, int k, int n, double height, double ex, double ey)
	{
		const Eigen::Vector3d along = q[2] - q[0];
		const double s = along.norm();
		const double U = n * s;
		// A strip without width or height keeps a zero vector here, which avoids a division by
		// zero.
		const Eigen::Vector3d e1 = s > 0 ? Eigen::Vector3d(along / s) : along;
		const Eigen::Vector3d down = q[1] - q[0];
		const Eigen::Vector3d e2 = down.norm() > 0 ? Eigen::Vector3d(down.normalized()) : down;
		const Eigen::Vector3d C = (q[0] + q[1] + q[2] + q[3]) / 4.0 - along / 2.0 + (0.5 - double(k) / n) * U * e1;
		const Eigen::Vector3d normal = C.norm() > 0 ? Eigen::Vector3d(C.normalized()) : C;

		StripPlacement p;
		p.model = Eigen::Matrix4d::Zero();
		p.model.block<3, 1>(0, 0) = e1 * U / ex;
		p.model.block<3, 1>(0, 1) = e2 * height / ey;
		p.model.block<3, 1>(0, 2) = normal;
		p.model.block<3, 1>(0, 3) = C;
		p.model(3, 3) = 1.0;
		p.translationX = ((k + 0.5) / n - 0.5) * ex;
		p.halfX = ex / (2.0 * n);
		p.halfY = ey / 2.0;
		return p;
	}

	void showSlice(const GlView& view, SharedImageSet* set, const DisplayOptions2d& options, double width, double height, const Eigen::Matrix4d&, GlSliceRendererImage* renderer,
				   const std::vector<Quad>& quads)
	{
		if (!set)
		{
			Log::log(Log::Error, kCategory, "Data for GlProjectionAnnotation is nullptr");
			return;
		}
		if (width == 0.0)
			return;
		if (set->empty())
		{
			Log::log(Log::Error, kCategory, "Missing data for GlProjectionAnnotation");
			return;
		}
		if (!renderer)
			return;
		const Eigen::Vector3d extent = set->get(0)->descriptor().extent();
		const GL::ViewState saved = view.viewState();
		// The positive offset pushes the filled image away from the viewer, so lines in the same
		// plane are not hidden by it.
		glEnable(GL_POLYGON_OFFSET_FILL);
		glPolygonOffset(4.0f, 4.0f);
		const int n = int(quads.size());
		for (int k = 0; k < n; ++k)
		{
			const StripPlacement p = stripPlacement(quads[size_t(k)], k, n, height, extent.x(), extent.y());
			// Each strip starts from the saved state; otherwise the model matrices of the strips
			// would multiply up.
			GL::ViewState state = saved;
			state.modelView = saved.modelView * p.model;
			Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
			shift(0, 3) = p.translationX;
			renderer->draw(state, Slice(shift, p.halfX, p.halfY), *set, options, nullptr);
		}
		glDisable(GL_POLYGON_OFFSET_FILL);
	}
}
