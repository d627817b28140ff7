#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/PointProjection.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "host/seg/MaskEditor.h"
#include "registration/IntersectLine.h"
#include "registration/PointDirectionPose.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kInitLog = "CT.XRay2D3DRegistration.InitializationPointDirection";

		/// "Block/key" split at the first "/"; no block for a plain name.
		std::pair<std::string, std::string> splitName(const std::string& name)
		{
			const size_t slash = name.find('/');
			if (slash == std::string::npos)
				return {std::string(), name};
			return {name.substr(0, slash), name.substr(slash + 1)};
		}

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
		epipolarLines.assign(1, std::vector<std::vector<std::optional<Geometry::LineSegment>>>(size_t(n), std::vector<std::optional<Geometry::LineSegment>>(size_t(n))));
	}

	XRay2D3DRegistrationInitializationPointDirection::~XRay2D3DRegistrationInitializationPointDirection()
	{
		disconnectAllSignals();
		m_shotTargetPoints.clear();
	}

	void XRay2D3DRegistrationInitializationPointDirection::configure(const Properties* p)
	{
		if (!p)
			return;
		for (ParameterBase* parameter : parameters())
		{
			const auto [block, key] = splitName(parameter->name());
			if (block.empty())
			{
				parameter->configure(p);
				continue;
			}
			const Properties* sub = p->subProperties(block);
			const PropertiesDetail::Entry* entry = sub ? sub->entry(key) : nullptr;
			if (!entry)
				continue;
			Properties flat;
			PropertiesDetail::Entry renamed = *entry;
			renamed.name = parameter->name();
			flat.setEntry(renamed);
			parameter->configure(&flat);
		}
	}

	void XRay2D3DRegistrationInitializationPointDirection::configuration(Properties* p) const
	{
		if (!p)
			return;
		for (const ParameterBase* parameter : parameters())
		{
			Properties flat;
			parameter->configuration(&flat);
			const auto [block, key] = splitName(parameter->name());
			Properties* target = block.empty() ? p : p->subProperties(block, true);
			for (PropertiesDetail::Entry entry : flat.entries())
			{
				entry.name = key;
				target->setEntry(entry);
			}
		}
	}

	Parameter<XRay2D3DRegistrationInitializationPointDirection::PointList>* XRay2D3DRegistrationInitializationPointDirection::p_shotTargetPoints(int i)
	{
		if (i < 0)
			return nullptr;
		if (size_t(i) >= m_shotTargetPoints.size())
			m_shotTargetPoints.resize(size_t(i) + 1);
		auto& slot = m_shotTargetPoints[size_t(i)];
		if (!slot)
			slot = std::make_unique<Parameter<PointList>>("Shot" + std::to_string(i) + "/targetPoints", PointList(), this);
		return slot.get();
	}

	bool XRay2D3DRegistrationInitializationPointDirection::canInitialize() const
	{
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
			const auto central = Utils::backproject(*m_registration.shotsWithGeom(), 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::TextureCoordinates);
			if (!central.empty())
				landmarks.towardsSource = central.front().start() - central.front().end();
		}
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
				Selection single;
				single.setSingle(i);
				shots.setSelection(single);
				const PointList& points = p_shotTargetPoints(i)->value();
				const Eigen::Vector3d c = 0.5 * (points[0] + points[1]);
				const Eigen::Vector4d w = Utils::textureToWorldMatrix(*frame).inverse() * c.homogeneous();
				const double tu = w.x() / w.w(), tv = w.y() / w.w();
				const Eigen::Vector3d e = frame->descriptor().extent();
				// Half the landmark spread plus 10 %, never below a tenth of the image.
				const double hu = std::max(0.1, std::abs(c.x() - points[0].x()) * 1.1 / e.x());
				const double hv = std::max(0.1, std::abs(c.y() - points[0].y()) * 1.1 / e.y());
				maskEditor->setMaskMode(0);
				maskEditor->setMaskType(MaskEditor::Box, -1);
				Properties box;
				maskEditor->configuration(&box);
				box.setParam("min", Eigen::Vector3f(float(std::max(tu - hu, 0.0)), float(std::max(tv - hv, 0.0)), -1.0f));
				box.setParam("max", Eigen::Vector3f(float(std::min(tu + hu, 1.0)), float(std::min(tv + hv, 1.0)), 1.0f));
				maskEditor->configure(&box);
			}
		Result result;
		result.rotationCenter = landmarks.v0;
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
		if (points.size() <= size_t(j) || !annotated)
		{
			unsetEpipolarLines(i, j);
			return;
		}
		const Eigen::Vector2d uv = worldToTexture(*annotated, points[size_t(j)]);
		const Eigen::Vector3d x(uv.x() - 0.5, uv.y() - 0.5, 1.0);
		const ConeBeamGeometry& g = m_registration.shotsWithGeomGeom();
		std::vector<Eigen::Matrix3d> K(static_cast<size_t>(n)), R(static_cast<size_t>(n));
		std::vector<Eigen::Vector3d> t(static_cast<size_t>(n));
		for (int k = 0; k < n; ++k)
			ProjectiveGeometry::decomposeProjectionMatrix(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(k, n), 1, 1), K[size_t(k)], R[size_t(k)], t[size_t(k)], true);
		for (int k = 0; k < n; ++k)
		{
			if (k == i)
				continue;
			auto& entry = epipolarLines[size_t(j)][size_t(i)][size_t(k)];
			const Eigen::Matrix3d rRel = R[size_t(k)] * R[size_t(i)].transpose();
			const Eigen::Vector3d tRel = t[size_t(k)] - rRel * t[size_t(i)];
			const Eigen::Matrix3d h = K[size_t(k)] * rRel * K[size_t(i)].inverse();
			const Eigen::Vector3d e = K[size_t(k)] * tRel;
			Eigen::Matrix3d ex;
			ex << 0, -e.z(), e.y(), e.z(), 0, -e.x(), -e.y(), e.x(), 0;
			Eigen::Vector3d l = ex * h * x;
			// Fan-beam shots share the row height: the line is the image row through the point.
			if (g.useFanBeam)
				l = Eigen::Vector3d(0.0, 1.0, -x.y());
			const LineIntersections q = intersectLine(l, 1.0, 1.0);
			const SharedImage* other = shots.get(k);
			if (!q[0] || !q[1] || !other)
			{
				entry.reset();
				continue;
			}
			const Eigen::Matrix4d toWorld = Utils::textureToWorldMatrix(*other);
			const Eigen::Vector3d w0 = (toWorld * Eigen::Vector4d(q[0]->x() + 0.5, q[0]->y() + 0.5, 0.0, 1.0)).head<3>();
			const Eigen::Vector3d w1 = (toWorld * Eigen::Vector4d(q[1]->x() + 0.5, q[1]->y() + 0.5, 0.0, 1.0)).head<3>();
			entry = Geometry::LineSegment(w0, w1);
		}
	}
}
