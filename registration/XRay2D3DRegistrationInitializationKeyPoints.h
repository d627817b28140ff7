#pragma once
// Initialisation of the X-ray registration from named key points: the user places a landmark on
// the volume (3D, world mm) and on any of the shots (2D image coordinates, mm from the image
// centre, z = 0). Every name on the volume and on a shot is a correspondence; the volume pose
// that best reprojects the volume points onto their annotations is found by Levenberg-Marquardt
// over six pose parameters (registration/KeyPointPoseFit.h; its cost is linear in the points, and
// the registration's progress stops it between iterations), and every shot without a mask gets a
// box mask around its points.
// Epipolar lines and forward projections help placing the points on further shots.
//
// Annotations are parameters saved with the registration's configuration: "keyPoint_<name>" in
// the "Volume" block (hidden) and in each "Shot<i>" block.
//
// Messages go to "CT.XRay2D3DRegistration.InitializationKeyPoints".
#include "frame/sdk/Parameter.h"
#include "host/core/SignalConnection.h"
#include "host/lib/LineSegment.h"
#include "registration/XRay2D3DRegistrationInitialization.h"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrion::CT
{
	class XRay2D3DRegistrationAlgorithm;

	class XRay2D3DRegistrationInitializationKeyPoints : public XRay2D3DRegistrationInitialization, public SignalReceiver
	{
	public:
		using KeyPoint = Parameter<Eigen::Vector3d>;
		using KeyPointMap = std::unordered_map<std::string, std::unique_ptr<KeyPoint>>;
		/// [annotated shot][shot the line is drawn on]
		using EpipolarTable = std::vector<std::vector<std::optional<Geometry::LineSegment>>>;

		explicit XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationAlgorithm& registration);
		~XRay2D3DRegistrationInitializationKeyPoints() override;
		XRay2D3DRegistrationInitializationKeyPoints(const XRay2D3DRegistrationInitializationKeyPoints&) = delete;
		XRay2D3DRegistrationInitializationKeyPoints& operator=(const XRay2D3DRegistrationInitializationKeyPoints&) = delete;

		/// Sets the key points of the "Volume" and "Shot<i>" blocks present and removes those the
		/// blocks no longer list.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		std::optional<Result> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots, const SharedImageSet& volume, MaskEditor* maskEditor) override;
		/// At least one name on the volume and on a shot.
		bool canInitialize() const override;

		/// Each of these emits the registration's parameter signal (but an invalid shot index).
		void setShotKeyPoint(int shot, const std::string& name, const Eigen::Vector3d& position);
		void setVolumeKeyPoint(const std::string& name, const Eigen::Vector3d& position);
		void unsetShotKeyPoint(int shot, const std::string& name);
		void unsetVolumeKeyPoint(const std::string& name);

		/// The registration the key points belong to.
		XRay2D3DRegistrationAlgorithm& registration() const { return m_registration; }

		const KeyPointMap& volumeKeyPoints() const { return m_volumeKeyPoints; }
		/// The key point of a shot, or null; never creates one (null for a negative shot).
		KeyPoint* p_shotKeyPoint(int shot, const std::string& name);
		/// The volume key point, made at the origin on first use.
		KeyPoint* p_volumeKeyPoint(const std::string& name);
		/// The volume key point as shot `shot` shows it, in its image coordinates (x, y).
		std::optional<Eigen::Vector2d> forwardProjection(const std::string& name, int shot);

		/// The lines on every other shot of the key point as placed on `shot`; row `shot` of the
		/// name's table is cleared when the point or the shots' geometry is missing.
		void updateEpipolarLines(int shot, std::string name);
		void unsetEpipolarLines(int shot, std::string name);

		/// One map per shot, in shot order.
		std::deque<KeyPointMap> shotKeyPoints;
		std::unordered_map<std::string, EpipolarTable> epipolarLines;

	private:
		bool validShot(int shot) const { return shot >= 0 && size_t(shot) < shotKeyPoints.size(); }
		void setKeyPoint(KeyPointMap& map, const std::string& key, const std::string& name, const Eigen::Vector3d& position, bool hidden);
		void unsetKeyPoint(KeyPointMap& map, const std::string& name);
		void configureBlock(const Properties& block, KeyPointMap& map, int shot);
		void placeBoxMasks(SharedImageSet& shots, MaskEditor& editor, const Eigen::Matrix4d& pose);

		XRay2D3DRegistrationAlgorithm& m_registration;
		KeyPointMap m_volumeKeyPoints;
	};
}
