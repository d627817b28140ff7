#include "geometry/GeometryPresets.h"

#include "host/lib/Pose.h"

#include <Eigen/LU>

namespace Kestrion::CT
{
	namespace
	{
		/// The half turn about z on the world side of the iso-matrix: the EOS patient frame.
		Eigen::Matrix4d halfTurnAboutZ() { return Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 180)); }

		/// The projection part alone of frame i: the frame matrix with its model matrix taken out.
		Eigen::Matrix4d projectionPart(const ConeBeamGeometry& g, int i, int n) { return g.matrix(i, n) * g.modelMatrix(i, n).inverse(); }
	}

	void setGeometryGlobalParam(ConeBeamGeometry& g, const double& sourceDetDistance, const double& sourcePatDistance, const double& angleStart,
		const double& angleRange, const double& angleTilt)
	{
		g.sourceDetDistance = sourceDetDistance;
		g.sourcePatDistance = sourcePatDistance;
		g.angleStart = angleStart;
		g.angleRange = angleRange;
		g.angleTilt = angleTilt;
	}

	void setGeometryDetectorParam(ConeBeamGeometry& g, const double& detSizeX, const double& detSizeY, const double& detOffsetX, const double& detRotation,
		const double& detShearX, const double& detShearY)
	{
		g.detSizeX = detSizeX;
		g.detSizeY = detSizeY;
		g.detOffsetX = detOffsetX;
		g.detRotation = detRotation;
		g.detShearX = detShearX;
		g.detShearY = detShearY;
	}

	void GeometryPresets::CArm::setGeometry(ConeBeamGeometry& g, bool largeDetector)
	{
		// An absolute start angle: adding a half turn to the current one would turn the trajectory
		// further on every application of the preset.
		setGeometryGlobalParam(g, 870.0, 670.0, 180.0, 165.0, 0.0);
		const double size = largeDetector ? 300.0 : 200.0;
		setGeometryDetectorParam(g, size, size, 0.0, 0.0, 0.0, 0.0);
	}

	void GeometryPresets::EOS::setGeometry(ConeBeamGeometry& g, int rows)
	{
		g.useFanBeam = true;
		g.angles = {0.0, -90.0};
		g.offsets = {Eigen::Vector3d(0.0, 955.0 - 990.0, 0.0), Eigen::Vector3d(920.0 - 955.0, 0.0, 0.0)};
		setGeometryGlobalParam(g, 1300.0, 955.0, g.angleStart, 180.0, 0.0);
		g.useMatrices = false;
		g.projectionMatrices.clear();
		g.modelMatrices.clear();
		g.detSizeY = rows * 0.18;
		// Each view has its own detector width; its projection is taken with that width.
		g.detSizeX = 425.45454545454544;
		const Eigen::Matrix4d frontal = projectionPart(g, 0, 2);
		g.detSizeX = 457.8260869565217;
		const Eigen::Matrix4d lateral = projectionPart(g, 1, 2);
		g.projectionMatrices = {frontal, lateral};
		g.detSizeX = 441.64031620553357;
		g.useMatrices = true;
		g.setIsoMatrix(halfTurnAboutZ() * g.isoMatrix());
	}

	ConeBeamGeometry SpecificProjectionGeometries::EOS::standardGeometry(int rows, double pixelSize)
	{
		ConeBeamGeometry g;
		g.sourceDetDistance = 1300.0;
		g.sourcePatDistance = 952.5;
		g.useFanBeam = true;
		g.detSizeY = rows * pixelSize;
		g.offsets = {Eigen::Vector3d(0.0, -34.5, 0.0), Eigen::Vector3d(-34.5, 0.0, 0.0)};
		g.angles = {0.0, -90.0};
		g.projectionMatrices.clear();
		g.detSizeX = 448.056;
		g.setIsoMatrix(halfTurnAboutZ());
		return g;
	}
}
