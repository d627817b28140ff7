#pragma once
// Initialisation of the X-ray registration from two target points and a direction: the user
// places two target points in the volume (optionally two more for a second direction) and the
// same two points in every shot. The shot points are back-projected into rays, triangulated, and
// the volume pose follows (registration/PointDirectionPose.h); every shot without a mask gets a
// box mask around its two points. Epipolar lines help placing the points of later shots.
//
// Annotations are parameters saved with the registration's configuration: "targetPoints" and
// "secondDirectionPoints" of the "Volume" block (volume coordinates) and "targetPoints" of each
// "Shot<i>" block (world coordinates of the shot's image).
//
// Messages go to "CT.XRay2D3DRegistration.InitializationPointDirection".
#include "frame/sdk/Parameter.h"
#include "host/core/SignalConnection.h"
#include "host/lib/LineSegment.h"
#include "registration/XRay2D3DRegistrationInitialization.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace Kestrion::CT
{
	class XRay2D3DRegistrationAlgorithm;

	class XRay2D3DRegistrationInitializationPointDirection : public XRay2D3DRegistrationInitialization, public SignalReceiver
	{
	public:
		using PointList = std::vector<Eigen::Vector3d>;

		explicit XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationAlgorithm& registration);
		~XRay2D3DRegistrationInitializationPointDirection() override;
		XRay2D3DRegistrationInitializationPointDirection(const XRay2D3DRegistrationInitializationPointDirection&) = delete;
		XRay2D3DRegistrationInitializationPointDirection& operator=(const XRay2D3DRegistrationInitializationPointDirection&) = delete;

		/// Parameters named "Block/key" are read from and written to the entry "key" of the
		/// sub-block "Block".
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		std::optional<Result> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots, const SharedImageSet& volume, MaskEditor* maskEditor) override;
		/// At least two shots, every shot with exactly two points, and two volume target points.
		bool canInitialize() const override;

		/// The registration the strategy belongs to.
		XRay2D3DRegistrationAlgorithm& registration() const { return m_registration; }

		/// The target points of shot i (made on first use); null for i < 0.
		Parameter<PointList>* p_shotTargetPoints(int i);
		/// The rays of every shot's target points (source first), also kept in targetPointRays;
		/// empty, leaving targetPointRays as it was, unless every shot has two points and two rays.
		std::vector<std::vector<Geometry::LineSegment>> updateTargetPointRays();
		/// The epipolar lines, in every other shot, of target point j placed in shot i.
		void updateEpipolarLines(int i, int j);
		void unsetEpipolarLines(int i, int j);

		Parameter<PointList> p_volumeTargetPoints{"Volume/targetPoints", PointList(), this};
		Parameter<PointList> p_volumeSecondDirectionPoints{"Volume/secondDirectionPoints", PointList(), this};

		/// Two rays per shot, shot after shot.
		std::vector<Geometry::LineSegment> targetPointRays;
		/// [target point][annotated shot][other shot], one layer (target point 0).
		std::vector<std::vector<std::vector<std::optional<Geometry::LineSegment>>>> epipolarLines;

	private:
		XRay2D3DRegistrationAlgorithm& m_registration;
		std::vector<std::unique_ptr<Parameter<PointList>>> m_shotTargetPoints;
	};
}
