#pragma once
// A calibration whose image points are the exact projections of the default bead helix under the
// circular device model with known parameters, on a small projection set.
#include "calibration/ConeBeamCalibration.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <memory>

namespace Kestrion::CalibrationFixture
{
	/// 36 frames over 350 degrees, 256 x 192 pixels of 1 mm, source 700 mm from the centre and
	/// 1200 mm from the detector, with every detector and phantom-pose parameter away from 0.
	inline Vision::DeviceParameters trueDevice()
	{
		Vision::DeviceParameters dp;
		dp.sourceDetDistance = 1200.0;
		dp.sourcePatDistance = 700.0;
		dp.detSizeX = 256.0;
		dp.detSizeY = 192.0;
		dp.reconSize = 180.0;
		dp.angleRange = 350.0;
		dp.numFrames = 36;
		dp.angleTilt = 3.0;
		dp.detOffsetX = 5.0;
		dp.detRotation = 1.0;
		dp.detShearX = 2.0;
		dp.detShearY = -1.0;
		dp.reconOffsetX = 10.0;
		dp.reconRotX = 5.0;
		return dp;
	}

	struct DeviceScan
	{
		std::unique_ptr<SharedImageSet> set;
		std::unique_ptr<CT::ConeBeamCalibration> calibration;
		Vision::DeviceParameters device;
		int width = 256, height = 192;

		Eigen::Matrix<double, 3, 4> camera(int i) const
		{
			Eigen::Matrix<double, 3, 4> P;
			Vision::computeDeviceProjectionMatrices(i, device, width, height, P);
			return P;
		}
	};

	/// The calibration holds the device's own K, poses and beads, and the exact image points (each
	/// frame's list in descending bead order, so that every consumer must sort).
	inline DeviceScan deviceScan(const Vision::DeviceParameters& device = trueDevice())
	{
		DeviceScan scan;
		scan.device = device;
		scan.set = CT::Utils::makeConeBeamData();
		for (int i = 0; i < device.numFrames; ++i)
			scan.set->add(std::make_unique<TypedImage<std::uint8_t>>(scan.width, scan.height));
		CT::Utils::getConeBeamMetadata(*scan.set)->p_i0.setValue(1000.0);
		scan.calibration = std::make_unique<CT::ConeBeamCalibration>(scan.set.get());
		CT::ConeBeamCalibration& c = *scan.calibration;
		c.pixelSize = 1.0;
		c.setPhantom(CT::ConeBeamCalibration::Phantom{});
		c.calibratedPoints = c.phantomPoints;
		for (int i = 0; i < device.numFrames; ++i)
		{
			const Eigen::Matrix<double, 3, 4> P = scan.camera(i);
			Eigen::Matrix3d R;
			Eigen::Vector3d t;
			ProjectiveGeometry::decomposeProjectionMatrix(P, c.K, R, t, true);
			c.rotations.push_back(R);
			c.translations.push_back(t);
			for (int k = int(c.phantomPoints.size()) - 1; k >= 0; --k)
			{
				const Eigen::Vector2d x = (P * c.phantomPoints[size_t(k)].homogeneous()).hnormalized();
				c.framePoints[size_t(i)].push_back({x.x(), x.y(), 4.0, k});
			}
		}
		return scan;
	}
}
