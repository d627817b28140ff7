#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/PointProjection.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertyValue.h"
#include "host/core/SettingLimits.h"
#include "host/core/StringUtils.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"
#include "host/seg/MaskEditor.h"
#include "registration/EpipolarLines.h"
#include "registration/KeyPointPoseFit.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <set>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kInitLog = "CT.XRay2D3DRegistration.InitializationKeyPoints";
		constexpr const char* kPrefix = "keyPoint_";
		/// Key point coordinates are mm; beyond a kilometre a point is a mistake, not a landmark, and
		/// would swamp the fit.
		constexpr double kLargestCoordinate = 1.0e6;
		/// The pose has six parameters and each annotation gives two measurements.
		constexpr int kLeastCorrespondences = 3;

		std::string pointText(const Eigen::Vector3d& v, bool flat)
		{
			std::string out;
			for (int a = 0; a < (flat ? 2 : 3); ++a)
				out += (a ? " " : "") + PropertiesDetail::ValueText<double>::toText(v[a]);
			return out;
		}

		bool usable(const Eigen::Vector3d& v) { return v.allFinite() && v.cwiseAbs().maxCoeff() <= kLargestCoordinate; }

		/// Shot point (u, v) in texture coordinates as image coordinates (mm from the image centre).
		std::optional<Eigen::Vector2d> projectToImage(SharedImageSet& shots, int frame, const Eigen::Vector3d& p)
		{
			const SharedImage* image = shots.get(frame);
			if (!image)
				return std::nullopt;
			const std::vector<Eigen::Vector2d> q = Utils::project(shots, frame, {p}, ImageMath::TextureCoordinates);
			if (q.empty())
				return std::nullopt;
			const Eigen::Vector4d b = Utils::textureToImageMatrix(*image) * Eigen::Vector4d(q[0].x(), q[0].y(), 0.0, 1.0);
			return Eigen::Vector2d(b.x() / b.w(), b.y() / b.w());
		}
	}

	XRay2D3DRegistrationInitializationKeyPoints::XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationAlgorithm& registration)
		: m_registration(registration)
	{
		shotKeyPoints.resize(size_t(std::max(registration.numShots(), 0)));
	}

	XRay2D3DRegistrationInitializationKeyPoints::~XRay2D3DRegistrationInitializationKeyPoints()
	{
		epipolarLines.clear();
		m_volumeKeyPoints.clear();
		shotKeyPoints.clear();
		disconnectAllSignals();
	}

	// --- editing

	void XRay2D3DRegistrationInitializationKeyPoints::setKeyPoint(KeyPointMap& map, const std::string& key, const std::string& name, const Eigen::Vector3d& position, bool hidden)
	{
		auto it = map.find(name);
		if (it != map.end())
			it->second->setValue(position);
		else
		{
			KeyPoint* made = map.emplace(name, std::make_unique<KeyPoint>(key, position, this)).first->second.get();
			if (hidden)
				made->setAttribute("hidden", "true");
			// A host refuses a point that is not a number or lies absurdly far before a run, by name.
			for (const auto& a : SettingLimits::attributes(SettingLimits::boundText(-kLargestCoordinate), SettingLimits::boundText(kLargestCoordinate)))
				made->setAttribute(a.key, a.value);
		}
		m_registration.signalParametersChanged.emitSignal();
	}

	void XRay2D3DRegistrationInitializationKeyPoints::unsetKeyPoint(KeyPointMap& map, const std::string& name)
	{
		// The parameter leaves this object's list as it is deleted.
		map.erase(name);
		m_registration.signalParametersChanged.emitSignal();
	}

	void XRay2D3DRegistrationInitializationKeyPoints::setShotKeyPoint(int shot, const std::string& name, const Eigen::Vector3d& position)
	{
		if (!validShot(shot))
		{
			Log::log(Log::Error, kInitLog, "Invalid shot number" + std::to_string(shot) + "provided");
			return;
		}
		setKeyPoint(shotKeyPoints[size_t(shot)], "Shot" + std::to_string(shot) + "/" + kPrefix + name, name, position, false);
	}

	void XRay2D3DRegistrationInitializationKeyPoints::setVolumeKeyPoint(const std::string& name, const Eigen::Vector3d& position)
	{
		setKeyPoint(m_volumeKeyPoints, std::string("Volume/") + kPrefix + name, name, position, true);
	}

	void XRay2D3DRegistrationInitializationKeyPoints::unsetShotKeyPoint(int shot, const std::string& name)
	{
		if (!validShot(shot))
		{
			Log::log(Log::Error, kInitLog, "Invalid shot number" + std::to_string(shot) + "provided");
			return;
		}
		unsetKeyPoint(shotKeyPoints[size_t(shot)], name);
	}

	void XRay2D3DRegistrationInitializationKeyPoints::unsetVolumeKeyPoint(const std::string& name) { unsetKeyPoint(m_volumeKeyPoints, name); }

	XRay2D3DRegistrationInitializationKeyPoints::KeyPoint* XRay2D3DRegistrationInitializationKeyPoints::p_shotKeyPoint(int shot, const std::string& name)
	{
		if (shot < 0)
			return nullptr;
		while (shotKeyPoints.size() < size_t(shot) + 1)
			shotKeyPoints.emplace_back();
		const KeyPointMap& map = shotKeyPoints[size_t(shot)];
		auto it = map.find(name);
		return it == map.end() ? nullptr : it->second.get();
	}

	XRay2D3DRegistrationInitializationKeyPoints::KeyPoint* XRay2D3DRegistrationInitializationKeyPoints::p_volumeKeyPoint(const std::string& name)
	{
		auto& slot = m_volumeKeyPoints[name];
		if (!slot)
			slot = std::make_unique<KeyPoint>(std::string("Volume/") + kPrefix + name, Eigen::Vector3d::Zero().eval(), this);
		return slot.get();
	}

	std::optional<Eigen::Vector2d> XRay2D3DRegistrationInitializationKeyPoints::forwardProjection(const std::string& name, int shot)
	{
		auto it = m_volumeKeyPoints.find(name);
		SharedImageSet* shots = m_registration.shotsWithGeom();
		if (it == m_volumeKeyPoints.end() || !shots || shot < 0 || shot >= shots->size())
			return std::nullopt;
		return projectToImage(*shots, shot, it->second->value());
	}

	bool XRay2D3DRegistrationInitializationKeyPoints::canInitialize() const
	{
		int measurements = 0;
		for (const auto& volumePoint : m_volumeKeyPoints)
			for (const KeyPointMap& shot : shotKeyPoints)
				if (shot.count(volumePoint.first))
					measurements += 2;
		return measurements != 0;
	}

	// --- configuration

	void XRay2D3DRegistrationInitializationKeyPoints::configureBlock(const Properties& block, KeyPointMap& map, int shot)
	{
		std::set<std::string> present;
		for (const std::string& key : block.paramNames())
		{
			if (key.rfind(kPrefix, 0) != 0)
				continue;
			const std::string name = key.substr(std::char_traits<char>::length(kPrefix));
			present.insert(name);
			// Read from the text: a shot point may come as a 2-vector without a conversion warning.
			const std::string text = block.paramText(key).value_or(std::string());
			Eigen::Vector3d value;
			Eigen::Vector2d flat;
			bool read = PropertiesDetail::ValueText<Eigen::Vector3d>::fromText(text, value);
			if (!read && shot >= 0 && PropertiesDetail::ValueText<Eigen::Vector2d>::fromText(text, flat))
			{
				value = Eigen::Vector3d(flat.x(), flat.y(), 0.0);
				read = true;
			}
			if (!read)
			{
				// The name still counts as present: a stored point of that name is kept as it is.
				Log::log(Log::Error, kInitLog, "invalid parameter value for " + key + " configuration");
				continue;
			}
			if (name.empty())
			{
				Log::log(Log::Error, kInitLog, "invalid parameter keyPoint_ in configuration");
				continue;
			}
			if (shot >= 0)
				setShotKeyPoint(shot, name, value);
			else
				setVolumeKeyPoint(name, value);
		}
		std::vector<std::string> gone;
		for (const auto& entry : map)
			if (!present.count(entry.first))
				gone.push_back(entry.first);
		for (const std::string& name : gone)
			if (shot >= 0)
				unsetShotKeyPoint(shot, name);
			else
				unsetVolumeKeyPoint(name);
	}

	void XRay2D3DRegistrationInitializationKeyPoints::configure(const Properties* p)
	{
		if (!p)
			return;
		const int n = std::min(m_registration.numShots(), int(shotKeyPoints.size()));
		for (int i = 0; i < n; ++i)
			if (const Properties* block = p->subProperties("Shot" + std::to_string(i)))
				configureBlock(*block, shotKeyPoints[size_t(i)], i);
		if (const Properties* block = p->subProperties("Volume"))
			configureBlock(*block, m_volumeKeyPoints, -1);
		// Every parameter of this strategy is a key point, and the blocks above have set them.
	}

	void XRay2D3DRegistrationInitializationKeyPoints::configuration(Properties* p) const { blockParameterConfiguration(p); }

	// --- pose

	std::optional<XRay2D3DRegistrationInitialization::Result> XRay2D3DRegistrationInitializationKeyPoints::initialize(ConeBeamGeometry&, SharedImageSet& shots, const SharedImageSet&, MaskEditor* maskEditor)
	{
		std::vector<KeyPointCorrespondence> correspondences;
		std::vector<std::string> unusable;
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		for (const auto& volumePoint : m_volumeKeyPoints)
		{
			sum += volumePoint.second->value();
			if (!usable(volumePoint.second->value()))
				unusable.push_back(kPrefix + volumePoint.first + " on the volume (" + pointText(volumePoint.second->value(), false) + ")");
			for (size_t j = 0; j < shotKeyPoints.size(); ++j)
			{
				auto it = shotKeyPoints[j].find(volumePoint.first);
				if (it == shotKeyPoints[j].end())
					continue;
				correspondences.push_back({volumePoint.second->value(), it->second->value().head<2>(), int(j)});
				if (!usable(it->second->value()))
					unusable.push_back(kPrefix + it->first + " on shot " + std::to_string(j) + " (" + pointText(it->second->value(), true) + ")");
			}
		}
		// Said here rather than left to the fit, whose own complaints name no point.
		if (!unusable.empty())
		{
			std::sort(unusable.begin(), unusable.end());
			Log::log(Log::Error, kInitLog,
				"Key points that are not numbers or lie beyond " + std::to_string(static_cast<long long>(kLargestCoordinate)) + " mm: " + String::join(unusable, ", "));
			return std::nullopt;
		}
		if (int(correspondences.size()) < kLeastCorrespondences)
		{
			Log::log(Log::Error, kInitLog,
				"Key points are missing: the key-point initialisation needs at least 3 points named on the volume and on a shot (keyPoint_NAME in the blocks Volume and "
				"Shot0, Shot1, ...), found " +
					std::to_string(correspondences.size()));
			return std::nullopt;
		}

		// The registration's progress: a cancellation stops the fit between its iterations.
		const KeyPointPoseFit fit = fitKeyPointPose(shots, correspondences, m_registration.progress());
		const int status = fit.status;
		if (status < 0)
		{
			Log::log(Log::Error, kInitLog, "Optimization failed");
			return std::nullopt;
		}
		if (status == LevenbergMarquardt::IterationsExhausted)
		{
			Log::log(Log::Info, kInitLog, "Maximum number of iterations reached");
			return std::nullopt;
		}
		// A cancelled fit stops at an arbitrary point: nothing of it is applied.
		if (status == LevenbergMarquardt::Cancelled)
		{
			Log::log(Log::Info, kInitLog, "Optimization cancelled");
			return std::nullopt;
		}
		if (fit.projectionFailed)
		{
			Log::log(Log::Error, kInitLog, "Cannot project the volume key points into the shots");
			return std::nullopt;
		}
		Log::log(Log::Info, kInitLog, "Successfully optimized");
		const Eigen::Matrix4d pose = fit.pose();
		if (maskEditor)
			placeBoxMasks(shots, *maskEditor, pose);
		Result result;
		result.rotationCenter = sum / double(m_volumeKeyPoints.size());
		result.transformation = pose.inverse();
		return result;
	}

	void XRay2D3DRegistrationInitializationKeyPoints::placeBoxMasks(SharedImageSet& shots, MaskEditor& editor, const Eigen::Matrix4d& pose)
	{
		detail::ScopedSelection restoreSelection(&shots, true);
		const int n = std::min(shots.size(), int(shotKeyPoints.size()));
		for (int j = 0; j < n; ++j)
		{
			const SharedImage* frame = shots.get(j);
			if (editor.mask(j) || !frame)
				continue;
			Selection single;
			single.setSingle(j);
			shots.setSelection(single);
			// Every point in centred unit coordinates, -0.5 to 0.5 across the image.
			Eigen::AlignedBox2d box;
			const Eigen::Vector2d extent = frame->descriptor().extent().head<2>();
			for (const auto& entry : shotKeyPoints[size_t(j)])
				box.extend(entry.second->value().head<2>().cwiseQuotient(extent));
			for (const auto& entry : m_volumeKeyPoints)
			{
				const Eigen::Vector4d p = pose * entry.second->value().homogeneous();
				const std::vector<Eigen::Vector2d> q = Utils::project(shots, j, {p.head<3>() / p.w()}, ImageMath::TextureCoordinates);
				if (!q.empty())
					box.extend(Eigen::Vector2d(q[0].x() - 0.5, q[0].y() - 0.5));
			}
			if (box.isEmpty())
				continue;
			const auto cut = [](double v, double margin) { return std::clamp(std::clamp(v, -0.5, 0.5) + margin, 0.0, 1.0); };
			editor.setMaskMode(0);
			editor.setMaskType(MaskEditor::Box, -1);
			Properties properties;
			editor.configuration(&properties);
			properties.setParam("min", Eigen::Vector3f(float(cut(box.min().x(), 0.4)), float(cut(box.min().y(), 0.4)), -1.0f));
			properties.setParam("max", Eigen::Vector3f(float(cut(box.max().x(), 0.6)), float(cut(box.max().y(), 0.6)), 1.0f));
			editor.configure(&properties);
		}
	}

	// --- epipolar lines

	void XRay2D3DRegistrationInitializationKeyPoints::unsetEpipolarLines(int shot, std::string name)
	{
		auto it = epipolarLines.find(name);
		if (it == epipolarLines.end() || shot < 0 || size_t(shot) >= it->second.size())
			return;
		auto& row = it->second[size_t(shot)];
		for (size_t k = 0; k < row.size(); ++k)
			if (int(k) != shot)
				row[k].reset();
	}

	void XRay2D3DRegistrationInitializationKeyPoints::updateEpipolarLines(int shot, std::string name)
	{
		const int n = m_registration.numShots();
		if (shot < 0 || shot >= n)
			return;
		EpipolarTable& table = epipolarLines[name];
		if (table.empty())
			table.assign(size_t(n), std::vector<std::optional<Geometry::LineSegment>>(size_t(n)));
		SharedImageSet* shots = m_registration.shotsWithGeom();
		if (const auto* detector = shots ? DetectorPropertiesDataComponent::get(static_cast<const SharedImageSet&>(*shots)) : nullptr)
			if (detector->p_curvature.value() != DetectorPropertiesDataComponent::FLAT && detector->p_curvature.value() != DetectorPropertiesDataComponent::FANFLAT)
			{
				for (auto& row : table)
					for (auto& entry : row)
						entry.reset();
				return;
			}
		const KeyPoint* point = p_shotKeyPoint(shot, name);
		const SharedImage* annotated = shots ? shots->get(shot) : nullptr;
		if (!point || !annotated || !ConeBeamMetadata::get(static_cast<const SharedImageSet&>(*shots)))
		{
			unsetEpipolarLines(shot, name);
			return;
		}
		const Eigen::Vector4d uv = Utils::textureToImageMatrix(*annotated).inverse() * point->value().homogeneous();
		auto lines = CT::epipolarLines(m_registration.shotsWithGeomGeom(), *shots, n, shot, uv.head<2>() / uv.w());
		for (int k = 0; k < n; ++k)
			if (k != shot)
				table[size_t(shot)][size_t(k)] = std::move(lines[size_t(k)]);
	}
}
