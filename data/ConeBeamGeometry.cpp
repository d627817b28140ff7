/*
 * Builds the 4x4 matrices that carry a volume point through a circular cone-beam scan to clip
 * coordinates, recomputing them from the public members on each call. A frame's model matrix
 * starts from a stored or a parametric base, takes the detector correction on its left and the
 * iso-matrices on its right, and matrix() puts the projection in front. Matrices act on column
 * vectors, so the rightmost factor of a product applies first. The rest converts between
 * representations: iso pose to offsets and angles, stored matrices to key-frame motion, and
 * detector-relative transforms to iso transforms.
 */
#include "data/ConeBeamGeometry.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamGeometry";
		constexpr double kDegToRad = std::numbers::pi / 180.0;

		Eigen::Matrix4d translation(double x, double y, double z) { return Pose::translationMatrix(Eigen::Vector3d(x, y, z)); }

		Eigen::Matrix4d translation(const Eigen::Vector3d& v) { return Pose::translationMatrix(v); }

		Eigen::Matrix4d rotation(double degrees, const Eigen::Vector3d& axis) { return Pose::rotationMatrix(degrees, axis); }

		bool isNonZeroCentre(const Eigen::Vector3d& c) { return std::abs(c.x()) > 1e-12 || std::abs(c.y()) > 1e-12 || std::abs(c.z()) > 1e-12; }
	}

	// --- configuration

	void ConeBeamGeometry::configure(const Properties* p)
	{
		if (!p)
			return;
		for (const auto& row : kConeBeamParameterTable)
		{
			// A reference to the member itself, so the reads below write straight into this
			// geometry. The old key is tried only for the detRotation row, and only when its
			// current key gave nothing.
			double& value = this->*row.member;
			// Older files named the detector rotation "detOffsetY".
			if (!p->param(row.key, value) && row.member == &ConeBeamParameters::detRotation && p->param("detOffsetY", value))
				Log::logLazy(Log::Warning, kCategory, [] {
					return std::string("The deprecated detOffsetY is set. Please remove and replace with a combination of detRotation and reconOffsetZ");
				});
		}
		p->param("isoMatRotCtr", isoMatRotCtr);
		p->param("useMatrices", useMatrices);
		p->param("useFanBeam", useFanBeam);
		p->param("offsets", offsets);
		p->param("angles", angles);
	}

	// Writes the parameters, switches, offsets and angles only; stored matrices, geometry records
	// and frame corrections are not part of the configuration.
	void ConeBeamGeometry::configuration(Properties* p) const
	{
		if (!p)
			return;
		for (const auto& row : kConeBeamParameterTable)
		{
			p->setParam(row.key, this->*row.member);
			if (row.minimum)
				p->setParamAttributes(row.key, {{"min", row.minimum}});
			// Saved configurations have always held the rotation centre of the iso-matrix right
			// after the start angle.
			if (row.member == &ConeBeamParameters::angleStart)
				p->setParam("isoMatRotCtr", isoMatRotCtr);
		}
		p->setParam("useMatrices", useMatrices);
		p->setParam("useFanBeam", useFanBeam);
		p->setParam("offsets", offsets);
		p->setParam("angles", angles);
	}

	// --- global parameter block

	void ConeBeamGeometry::setIsoOffset(const Eigen::Vector3d& v)
	{
		reconOffsetX = v.x();
		reconOffsetY = v.y();
		reconOffsetZ = v.z();
	}

	// --- per-frame quantities

	double ConeBeamGeometry::verticalWindowShift(int i) const
	{
		// Each frame owns nine values, so frame 2 reads index 23. Without a record that reaches
		// this index the shift follows from the tilt angle.
		const size_t position = 9 * size_t(i) + 5;
		const double tiltShift = geometryRecords.size() > position ? geometryRecords[position] : sourceDetDistance * std::tan(angleTilt * kDegToRad);
		return detShearY + tiltShift;
	}

	double ConeBeamGeometry::sourceSideShift() const
	{
		// The recorded shift is measured at the detector and scaled down to the iso-centre by
		// similar triangles: 30 mm at distances 1000 and 1500 gives 20 mm. Record 0 serves every
		// frame here, unlike in verticalWindowShift.
		if (geometryRecords.size() > 5)
			return sourcePatDistance / sourceDetDistance * geometryRecords[5];
		return sourcePatDistance * std::tan(angleTilt * kDegToRad);
	}

	double ConeBeamGeometry::frameAngle(int i, int n) const
	{
		if (i >= 0 && size_t(i) < angles.size())
			return angles[size_t(i)];
		// Both ends of the range are included: 200 degrees over 101 frames puts frame 50 at 100.
		// The test on n avoids dividing by zero for a single frame.
		return n >= 2 ? (i * angleRange) / (n - 1) : 0.0;
	}

	double ConeBeamGeometry::nearPlane() const
	{
		const double s = reconSize == 0.0 ? 0.25 * sourceDetDistance : reconSize;
		// Half the space diagonal of the cube is s * sqrt(3) / 2, so an edge of 200 at source
		// distance 1000 gives about 826.8.
		return sourcePatDistance - s * 1.7320508075688772 / 2.0;
	}

	Eigen::Matrix4d ConeBeamGeometry::parametricModelMatrix(int i, int n) const
	{
		const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
		// Read from the right: gantry angle, fixed turns into the viewing axes, detector offset
		// and source shift, in-plane detector rotation. The leading half shift is the opposite of
		// the one in projectionShift, and the two cancel unless a detector correction stands
		// between them.
		Eigen::Matrix4d b = translation(-detShearX / 2.0, -verticalWindowShift(i) / 2.0, 0.0) * rotation(detRotation, z) *
			translation(detOffsetX, sourceSideShift(), 0.0) * rotation(-90.0, Eigen::Vector3d::UnitX()) * rotation(180.0, z) *
			rotation(frameAngle(i, n), z);
		// As the rightmost factor the offset moves the volume before the gantry rotation, thus
		// along unrotated axes. Frames beyond the list get none.
		if (i >= 0 && size_t(i) < offsets.size())
			b = b * translation(offsets[size_t(i)]);
		return b;
	}

	Eigen::Matrix4d ConeBeamGeometry::baseModelMatrix(int i, int n) const
	{
		if (useMatrices && i >= 0 && size_t(i) < modelMatrices.size())
			return modelMatrices[size_t(i)];
		return parametricModelMatrix(i, n);
	}

	Eigen::Matrix4d ConeBeamGeometry::frameIsoPart(int i) const
	{
		// The global pose applies first, then the frame's own matrix.
		if (i >= 0 && size_t(i) < frameIsoMatrices.size())
			return frameIsoMatrices[size_t(i)] * isoMatrix();
		return isoMatrix();
	}

	Eigen::Matrix4d ConeBeamGeometry::projectionShift(int i) const { return translation(detShearX / 2.0, verticalWindowShift(i) / 2.0, -sourcePatDistance); }

	// --- frame matrices

	Eigen::Matrix4d ConeBeamGeometry::modelMatrix(int i, int n) const
	{
		Eigen::Matrix4d m = baseModelMatrix(i, n);
		// The detector correction acts after the base matrix, the key-frame iso-matrix before it
		// but after frameIsoPart. matricesToMotion solves for exactly this order, so change both
		// together.
		if (useFramePars)
			m = framePars.detMatrix(i) * m * framePars.isoMatrix(i);
		return m * frameIsoPart(i);
	}

	Eigen::Matrix4d ConeBeamGeometry::matrix(int i, int n) const
	{
		// A stored projection is used without projectionShift, so stored model matrices must
		// already contain that translation.
		if (useMatrices && i >= 0 && size_t(i) < projectionMatrices.size())
			return projectionMatrices[size_t(i)] * modelMatrix(i, n);
		const double nearDistance = nearPlane();
		const double farPlane = sourceDetDistance;
		// Scales the window from the detector plane, which is the far plane, to the near plane.
		// With k = 0.5, width 400 and shear 10 the horizontal limits are -95 and 105.
		const double k = nearDistance / farPlane;
		const double v = verticalWindowShift(i);
		const Eigen::Matrix4d f = ProjectiveGeometry::frustumMatrix((detShearX - detSizeX / 2.0) * k, (detShearX + detSizeX / 2.0) * k, (v - detSizeY / 2.0) * k,
			(v + detSizeY / 2.0) * k, nearDistance, farPlane);
		return f * projectionShift(i) * modelMatrix(i, n);
	}

	Eigen::Matrix4d ConeBeamGeometry::matrixWorldToNormalizedImage(int i, int n) const
	{
		Eigen::Matrix4d m = matrix(i, n);
		m.row(1) = -m.row(1);
		return m;
	}

	Eigen::Matrix4d ConeBeamGeometry::isoMatrix() const
	{
		Eigen::Matrix4d iso = Pose::eulerToMat(isoOffset(), Eigen::Vector3d(reconRotX, reconRotY, angleStart));
		// The volume is translated first and rotated afterwards.
		iso.block<3, 1>(0, 3) = iso.block<3, 3>(0, 0) * iso.block<3, 1>(0, 3);
		// Conjugating with the centre makes the rotation turn about that point instead of the
		// origin.
		if (isNonZeroCentre(isoMatRotCtr))
			iso = translation(isoMatRotCtr) * iso * translation(-isoMatRotCtr);
		return iso;
	}

	void ConeBeamGeometry::setIsoMatrix(const Eigen::Matrix4d& input)
	{
		Eigen::Matrix4d m = input;
		// Undoes the steps of isoMatrix() in reverse order: first the centre, then the rotated
		// translation, which the inverse rotation below turns back into the plain offset.
		if (isNonZeroCentre(isoMatRotCtr))
			m = translation(-isoMatRotCtr) * m * translation(isoMatRotCtr);
		const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.block<3, 3>(0, 0) = r;
		pose.block<3, 1>(0, 3) = r.inverse() * m.block<3, 1>(0, 3);
		Eigen::Vector3d offset, eulerAngles;
		Pose::matToEuler(pose, offset, eulerAngles);
		setIsoOffset(offset);
		reconRotX = eulerAngles[0];
		reconRotY = eulerAngles[1];
		angleStart = eulerAngles[2];
	}

	Eigen::Vector2d ConeBeamGeometry::perpSourceProjectionToDetector() const
	{
		return {0.5 - detShearX / detSizeX, 0.5 - (sourceDetDistance * std::tan(angleTilt * kDegToRad) + detShearY) / detSizeY};
	}

	int ConeBeamGeometry::redundantFrame(int i) const
	{
		const int count = int(angles.size());
		if (i < 0 || i >= count)
			return -1;
		constexpr int kPart2 = 156, kPart3 = 849;
		const auto angle = [this](int j) { return std::fmod(angles[size_t(j)], 360.0); };
		double reference = angle(i);
		// Frames 0 to 129 look for the opposite view, frames 181 to 848 for one advanced by the
		// angle atan(detSizeX / sourceDetDistance); the others look for their own angle again.
		if (i < kPart2 && i <= 129)
			reference = std::fmod(angles[size_t(i)] + 180.0, 360.0);
		else if (i >= kPart2 && i < kPart3 && i > 180)
			reference = std::fmod(angles[size_t(i)] + std::atan(detSizeX / sourceDetDistance) * 180.0 / std::numbers::pi, 360.0);

		// Frames up to 70 match only the third part and 71 to 155 only the second. Within one part
		// a match must lie more than 10 frames later, which keeps out direct neighbours; frames
		// 181 to 848 may also match the third part.
		const auto isCandidate = [&](int j) {
			const bool jInPart2 = j < kPart3;
			if (i < kPart2)
				return i <= 70 ? !jInPart2 : jInPart2;
			if (i < kPart3)
				return jInPart2 ? j - i > 10 : i > 180;
			return !jInPart2 && j - i > 10;
		};
		// Only a difference below one degree counts, and on a tie the earlier frame wins. For
		// frame 20 at 30 degrees the reference is 210, so a third-part frame at 210.4 qualifies.
		double best = 1.0;
		int bestFrame = -1;
		for (int j = std::min(count, kPart2); j < count; ++j)
		{
			if (!isCandidate(j))
				continue;
			const double d = std::abs(angle(j) - reference);
			if (d < best)
			{
				best = d;
				bestFrame = j;
			}
		}
		return bestFrame;
	}

	// --- motion between representations

	void ConeBeamGeometry::matricesToMotion()
	{
		const int n = int(modelMatrices.size());
		// The stored description as it stands, corrections included, is what the motion must
		// reproduce; take it before anything changes.
		const bool wasUsingMatrices = useMatrices;
		useMatrices = true;
		MatrixList stored;
		stored.reserve(size_t(n));
		for (int i = 0; i < n; ++i)
			stored.push_back(modelMatrix(i, n));
		// Matters for the early return below: without stored matrices the switch keeps its value,
		// although the key frames are already cleared.
		useMatrices = wasUsingMatrices;

		framePars.clearIso();
		if (n == 0)
			return;
		const Eigen::Matrix4d t = translation(detShearX / 2.0, (std::tan(angleTilt * kDegToRad) * sourceDetDistance + detShearY) / 2.0, -sourcePatDistance);
		// The key frames only act while the corrections are switched on; a matrix load switches them
		// off, and converting with them off would lose the motion as soon as the stored matrices
		// are switched off.
		useFramePars = true;
		useMatrices = false;
		// Tracked poses stay and act between the detector correction and the key frame; without key
		// frames the effective iso-matrix of a frame is exactly its tracked pose.
		MatrixList tracked;
		// Collected before the first key frame is added, since isoMatrix(i) would then include key
		// frames as well.
		tracked.reserve(size_t(n));
		for (int i = 0; i < n; ++i)
			tracked.push_back(framePars.isoMatrix(i));
		for (int i = 0; i < n; ++i)
		{
			const Eigen::Matrix4d parametric = t * framePars.detMatrix(i) * parametricModelMatrix(i, n) * tracked[size_t(i)];
			// Solves parametric * X * frameIsoPart = stored for the key-frame matrix X.
			framePars.addIsoMatrix(i, parametric.inverse() * stored[size_t(i)] * frameIsoPart(i).inverse(), false, nullptr);
		}
		for (int i = 0; i < n; ++i)
		{
			// A check only: the first mismatch is logged and the converted motion stays in place.
			const Eigen::Matrix4d reproduced = t * modelMatrix(i, n);
			if (!reproduced.isApprox(stored[size_t(i)], 1e-9))
			{
				Log::logLazy(Log::Warning, kCategory, [i] {
					return "The motion of frame " + std::to_string(i) + " does not reproduce its stored model matrix.";
				});
				break;
			}
		}
	}

	Eigen::Matrix4d ConeBeamGeometry::relativeDetectorToIso(int frame, int frameCount, const Eigen::Matrix4d& m) const
	{
		const Eigen::Matrix4d s = isoMatrix();
		const Eigen::Matrix4d mm = modelMatrix(frame, frameCount);
		// The model matrix ends in the global iso-matrix, mm = b * s, so this equals b^-1 * m * b.
		// Putting the result in front of s therefore has the same effect as putting m in front of
		// the whole model matrix.
		return s * mm.inverse() * m * mm * s.inverse();
	}

	Eigen::Matrix4d ConeBeamGeometry::isoToRelativeDetector(int frame, int frameCount, const Eigen::Matrix4d& m) const
	{
		const Eigen::Matrix4d s = isoMatrix();
		const Eigen::Matrix4d mm = modelMatrix(frame, frameCount);
		return mm * s.inverse() * m * s * mm.inverse();
	}
}
