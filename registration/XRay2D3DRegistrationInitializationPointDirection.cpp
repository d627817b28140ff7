/*
 * Turns landmark pairs placed in the shots and in the volume into a start pose for the
 * registration. initialize() checks the annotations, has updateTargetPointRays() turn the shot
 * points into rays, triangulates these, solves for the pose and then puts box masks on unmasked
 * shots. The shot points live in parameter slots that the constructor makes in advance and
 * p_shotTargetPoints() adds to on demand. The epipolar table is separate display state that the
 * pose does not use.
 */
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/PointProjection.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"
#include "host/seg/MaskEditor.h"
#include "registration/EpipolarLines.h"
#include "registration/PointDirectionPose.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kInitLog = "CT.XRay2D3DRegistration.InitializationPointDirection";

		// The depth and the homogeneous coordinate are dropped without a division, so the image
		// matrix has to be affine (w stays 1).
		Eigen::Vector2d worldToTexture(const SharedImage& frame, const Eigen::Vector3d& p)
		{
			const Eigen::Vector4d t = Utils::textureToWorldMatrix(frame).inverse() * p.homogeneous();
			return t.head<2>();
		}
	}

	XRay2D3DRegistrationInitializationPointDirection::XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationAlgorithm& registration)
		: m_registration(registration)
	{
		const int n = registration.numShots();
		for (int i = 0; i < n; ++i)
			p_shotTargetPoints(i)->setAttribute("hidden", "true");
		p_volumeTargetPoints.setAttribute("hidden", "true");
		p_volumeSecondDirectionPoints.setAttribute("hidden", "true");
		// The table is n by n for the shot count at construction. updateEpipolarLines() indexes it
		// with the count at its own call, so the count must not grow in between.
		epipolarLines.assign(1, std::vector<std::vector<std::optional<Geometry::LineSegment>>>(size_t(n), std::vector<std::optional<Geometry::LineSegment>>(size_t(n))));
	}

	XRay2D3DRegistrationInitializationPointDirection::~XRay2D3DRegistrationInitializationPointDirection()
	{
		disconnectAllSignals();
		m_shotTargetPoints.clear();
	}

	void XRay2D3DRegistrationInitializationPointDirection::configure(const Properties* p) { configureBlockParameters(p); }

	void XRay2D3DRegistrationInitializationPointDirection::configuration(Properties* p) const { blockParameterConfiguration(p); }

	Parameter<XRay2D3DRegistrationInitializationPointDirection::PointList>* XRay2D3DRegistrationInitializationPointDirection::p_shotTargetPoints(int i)
	{
		if (i < 0)
			return nullptr;
		// Growing can leave gaps: asking for shot 3 when two slots exist makes four, with slot 2
		// null until it is requested. The parameters sit on the heap, so pointers handed out
		// earlier survive the resize.
		if (size_t(i) >= m_shotTargetPoints.size())
			m_shotTargetPoints.resize(size_t(i) + 1);
		auto& slot = m_shotTargetPoints[size_t(i)];
		if (!slot)
			slot = std::make_unique<Parameter<PointList>>("Shot" + std::to_string(i) + "/targetPoints", PointList(), this);
		return slot.get();
	}

	bool XRay2D3DRegistrationInitializationPointDirection::canInitialize() const
	{
		// One shot gives a single ray per landmark, which leaves its depth open; a second view is
		// needed to triangulate.
		if (m_registration.numShots() < 2)
			return false;
		for (const auto& slot : m_shotTargetPoints)
			if (!slot || slot->value().size() != 2)
				return false;
		return p_volumeTargetPoints.value().size() == 2;
	}

	std::vector<std::vector<Geometry::LineSegment>> XRay2D3DRegistrationInitializationPointDirection::updateTargetPointRays()
	{
		const int n = m_registration.numShots();
		const SharedImageSet& shots = *m_registration.shotsWithGeom();
		for (int i = 0; i < n; ++i)
			if (p_shotTargetPoints(i)->value().size() != 2)
				return {};
		std::vector<std::vector<Geometry::LineSegment>> rays(static_cast<size_t>(n));
		bool complete = true;
		for (int i = 0; i < n; ++i)
		{
			const SharedImage* frame = shots.get(i);
			if (!frame)
			{
				// A shot without an image keeps an empty entry, and the result still has n
				// entries. Callers must therefore check the size of each entry, as initialize()
				// does, and not just whether the result is empty.
				complete = false;
				continue;
			}
			std::vector<Eigen::Vector2d> points;
			for (const Eigen::Vector3d& p : p_shotTargetPoints(i)->value())
				points.push_back(worldToTexture(*frame, p));
			rays[size_t(i)] = Utils::backproject(shots, i, points, ImageMath::TextureCoordinates);
			complete = complete && rays[size_t(i)].size() == 2;
		}
		// The display list changes only when every shot has both rays.
		if (complete)
		{
			targetPointRays.clear();
			for (const auto& shot : rays)
				targetPointRays.insert(targetPointRays.end(), shot.begin(), shot.begin() + 2);
		}
		return rays;
	}

	std::optional<XRay2D3DRegistrationInitialization::Result> XRay2D3DRegistrationInitializationPointDirection::initialize(ConeBeamGeometry&, SharedImageSet& shots, const SharedImageSet&, MaskEditor* maskEditor)
	{
		const int n = m_registration.numShots();
		for (int i = 0; i < n; ++i)
			if (p_shotTargetPoints(i)->value().size() != 2)
			{
				Log::log(Log::Error, kInitLog, "Missing shot annotations");
				return std::nullopt;
			}
		if (p_volumeTargetPoints.value().size() != 2)
		{
			Log::log(Log::Error, kInitLog, "Missing volume annotations");
			return std::nullopt;
		}
		const auto rays = updateTargetPointRays();
		if (int(rays.size()) != n || std::any_of(rays.begin(), rays.end(), [](const auto& r) { return r.size() != 2; }))
		{
			Log::log(Log::Error, kInitLog, "Invalid matrix, cannot compute two valid shot rays per shot.");
			return std::nullopt;
		}
		PointDirectionPose::Landmarks landmarks;
		landmarks.v0 = p_volumeTargetPoints.value()[0];
		landmarks.v1 = p_volumeTargetPoints.value()[1];
		// No contributing shot pair leaves both targets at the origin: the degenerate case below.
		if (const auto targets = PointDirectionPose::triangulate(rays))
		{
			landmarks.t0 = (*targets)[0];
			landmarks.t1 = (*targets)[1];
		}
		if (p_volumeSecondDirectionPoints.value().size() == 2)
		{
			landmarks.secondDirection = std::make_pair(p_volumeSecondDirectionPoints.value()[0], p_volumeSecondDirectionPoints.value()[1]);
			// The ray through the middle of shot 0 starts at the source, so start minus end points
			// from the detector to the source.
			const auto central = Utils::backproject(*m_registration.shotsWithGeom(), 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::TextureCoordinates);
			if (!central.empty())
				landmarks.towardsSource = central.front().start() - central.front().end();
		}
		// Landmarks that give no pose end the call here, before a selection or mask has been
		// touched.
		const std::optional<Eigen::Matrix4d> pose = PointDirectionPose::pose(landmarks);
		if (!pose)
			return std::nullopt;

		detail::ScopedSelection restoreSelection(&shots, true);
		if (maskEditor)
			for (int i = 0; i < n; ++i)
			{
				if (maskEditor->mask(i))
					continue;
				const SharedImage* frame = shots.get(i);
				if (!frame)
					continue;
				// The editor calls below name no shot for the box, so the shot is chosen through
				// the selection.
				Selection single;
				single.setSingle(i);
				shots.setSelection(single);
				const PointList& points = p_shotTargetPoints(i)->value();
				const Eigen::Vector3d c = 0.5 * (points[0] + points[1]);
				const Eigen::Vector4d w = Utils::textureToWorldMatrix(*frame).inverse() * c.homogeneous();
				const double tu = w.x() / w.w(), tv = w.y() / w.w();
				// With an image 300 wide and points at x = -30 and 60, the midpoint is 15 and hu =
				// 45 * 1.1 / 300 = 0.165. Points at equal height would give hv = 0, and the lower
				// limit makes it 0.1, a box a fifth of the image high.
				const Eigen::Vector3d e = frame->descriptor().extent();
				// Half the landmark spread plus 10 %, never below a tenth of the image.
				const double hu = std::max(0.1, std::abs(c.x() - points[0].x()) * 1.1 / e.x());
				const double hv = std::max(0.1, std::abs(c.y() - points[0].y()) * 1.1 / e.y());
				maskEditor->setMaskMode(0);
				maskEditor->setMaskType(MaskEditor::Box, -1);
				Properties box;
				// Starting from the editor's current configuration keeps its other settings; just
				// the corners are replaced.
				maskEditor->configuration(&box);
				// The corners are clipped to the image: tu = 0.05 with hu = 0.1 gives 0 to 0.15.
				box.setParam("min", Eigen::Vector3f(float(std::max(tu - hu, 0.0)), float(std::max(tv - hv, 0.0)), -1.0f));
				box.setParam("max", Eigen::Vector3f(float(std::min(tu + hu, 1.0)), float(std::min(tv + hv, 1.0)), 1.0f));
				maskEditor->configure(&box);
			}
		Result result;
		result.rotationCenter = landmarks.v0;
		// XRay2D3DRegistrationAlgorithm::initialize() multiplies the iso matrix by the inverse of
		// this transformation, so the two inversions cancel and the iso matrix is multiplied by
		// the pose itself.
		result.transformation = Eigen::Affine3d(*pose).inverse().matrix();
		return result;
	}

	void XRay2D3DRegistrationInitializationPointDirection::unsetEpipolarLines(int i, int j)
	{
		if (j < 0 || j >= int(epipolarLines.size()) || i < 0 || i >= int(epipolarLines[size_t(j)].size()))
			return;
		auto& row = epipolarLines[size_t(j)][size_t(i)];
		for (size_t k = 0; k < row.size(); ++k)
			if (int(k) != i)
				row[k].reset();
	}

	void XRay2D3DRegistrationInitializationPointDirection::updateEpipolarLines(int i, int j)
	{
		const int n = m_registration.numShots();
		if (j < 0 || j >= int(epipolarLines.size()) || i < 0 || i >= n)
			return;
		SharedImageSet& shots = *m_registration.shotsWithGeom();
		// Epipolar lines are straight on a flat detector, not on a curved one, so for other
		// curvatures the lines of point j are dropped for all annotated shots, not just shot i.
		// Without detector properties the detector counts as flat.
		if (const auto* detector = DetectorPropertiesDataComponent::get(static_cast<const SharedImageSet&>(shots)))
			if (detector->p_curvature.value() != DetectorPropertiesDataComponent::FLAT && detector->p_curvature.value() != DetectorPropertiesDataComponent::FANFLAT)
			{
				for (auto& row : epipolarLines[size_t(j)])
					for (auto& entry : row)
						entry.reset();
				return;
			}
		const PointList& points = p_shotTargetPoints(i)->value();
		const SharedImage* annotated = shots.get(i);
		// Lines left from a point since removed, or for a shot without an image, would be stale,
		// so they are cleared.
		if (points.size() <= size_t(j) || !annotated)
		{
			unsetEpipolarLines(i, j);
			return;
		}
		const Eigen::Vector2d uv = worldToTexture(*annotated, points[size_t(j)]);
		auto lines = CT::epipolarLines(m_registration.shotsWithGeomGeom(), shots, n, i, uv);
		for (int k = 0; k < n; ++k)
			if (k != i)
				epipolarLines[size_t(j)][size_t(i)][size_t(k)] = std::move(lines[size_t(k)]);
	}
}
