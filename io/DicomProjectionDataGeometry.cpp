// The rule of helical CT projection data (private groups 7029, 7031 and 7033): each frame turned
// into detector orientation, its frustum, model and motion matrices from the source and detector
// positions on the scanner's cylinder, a cylindrical detector where the data says so, and the
// rescale of the stored values.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "host/core/Log.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "io/DicomGeometryValues.h"
#include "io/DicomXrayPositioning.h"

#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.DicomConeBeamIOD";

		/// `count` little-endian single-precision floats, when the bytes hold exactly that many.
		bool readFloats(const Dicom::Element<Dicom::Bytes>& element, int count, float* out)
		{
			const Dicom::Bytes& bytes = element.value();
			// The size must match exactly: a count of 2 needs 8 bytes, and with 4 or 12 bytes the
			// output stays untouched.
			if (!element.isValid() || bytes.size() != size_t(4 * count))
				return false;
			// The bytes are copied in stored order, so the values come out right on a
			// little-endian host; memcpy needs no alignment of the source.
			for (int k = 0; k < count; ++k)
				std::memcpy(out + k, bytes.data() + 4 * k, 4);
			return true;
		}

		// A missing or wrongly sized element gives 0, so a caller that must tell this from a
		// stored 0 passes `read`.
		float readFloat(const Dicom::Element<Dicom::Bytes>& element, bool* read = nullptr)
		{
			float v = 0.0f;
			const bool ok = readFloats(element, 1, &v);
			if (read)
				*read = ok;
			return ok ? v : 0.0f;
		}

		/// The shape text: the bytes up to the first zero byte, trimmed of white space at both ends.
		std::string shapeText(const Dicom::Bytes& bytes)
		{
			std::string text(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t(0)));
			const char* blanks = " \t\f\v\r\n";
			const size_t first = text.find_first_not_of(blanks);
			if (first == std::string::npos)
				return {};
			// For " FLAT " the first kept index is 1 and the last is 4, so 4 - 1 + 1 = 4
			// characters remain.
			return text.substr(first, text.find_last_not_of(blanks) - first + 1);
		}

		Eigen::Matrix4d affine(const Eigen::Affine3d& a) { return a.matrix(); }
	}

	// Handles one frame per call. The pixels are turned first, then the private floats are read,
	// and from them come the motion, model and projection matrices, stored at the frame's own
	// index. A negative index or a frame without pixel memory returns early and leaves the
	// geometry as it was.
	void XrayPositioning::projectionDataRule(SharedImageSet& set, int frameIndex, ConeBeamGeometry& g)
	{
		const int frameCount = set.size();
		SharedImage* frame = frameIndex >= 0 ? set.get(frameIndex) : nullptr;
		const MemImage* mem = frame ? frame->mem() : nullptr;
		if (!mem)
			return;
		// Turning has to come before the descriptor is read: the width, height and rescale below
		// all belong to the turned image.
		auto rotated = ImageProcessing::createRotated(*mem, 2, 90.0, -1);
		if (!rotated)
			return;
		auto turned = std::make_shared<SharedImage>(std::move(rotated));
		turned->setMatrixToWorld(frame->matrixToWorld());
		set.replace(frameIndex, turned);
		// The old image was needed for its world matrix until here. After the replacement the set
		// may have released it, so the pointer moves on to the new one.
		frame = turned.get();

		bool hasAxial = false, hasTransverse = false;
		const float a = readFloat(m_axialSpacing, &hasAxial);
		const float t = readFloat(m_transverseSpacing, &hasTransverse);
		// A missing spacing does not end the call. It counts as 0, makes the detector extent 0 and
		// so leads to the registered error further down.
		if (!hasAxial)
			Log::log(Log::Error, s_category, "Missing axial spacing");
		if (!hasTransverse)
			Log::log(Log::Error, s_category, "Missing transverse spacing");
		const float phi = readFloat(m_focalCentreAngle);
		const float z = readFloat(m_focalCentreAxialPosition);
		const float rho = readFloat(m_focalCentreRadialDistance);
		const float rhoC = readFloat(m_constantRadialDistance);
		float centre[2] = {0.0f, 0.0f};
		if (!readFloats(m_detectorCentralElement, 2, centre))
			centre[0] = centre[1] = 0.0f;
		readFloat(m_sourceAngularShift);
		const float dz = readFloat(m_sourceAxialShift);
		const float dRho = readFloat(m_sourceRadialShift);

		const float width = float(frame->descriptor().width), height = float(frame->descriptor().height);
		const float widthMM = width * t, heightMM = height * a;
		// Distance in mm from the middle of the detector to its central element: with 736 columns,
		// centre 369.5 and spacing 1.5 it is (369.5 - 368) * 1.5 = 2.25.
		const float offU = (centre[0] - width / 2) * t;
		const float offV = (centre[1] - height / 2) * a;
		const float distance = rhoC + dRho;

		bool cylindrical = false;
		if (m_detectorShape.isValid())
		{
			const std::string shape = shapeText(m_detectorShape.value());
			if (shape == "CYLINDRICAL")
			{
				cylindrical = true;
				auto& detector = DetectorPropertiesDataComponent::getOrCreate(set);
				detector.p_curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
				// The list is copied, grown to one entry per frame and written back, so the
				// offsets of frames handled earlier survive.
				std::vector<Eigen::Vector2d> offsets = detector.p_curvedOffsets.value();
				offsets.resize(size_t(frameCount), Eigen::Vector2d::Zero());
				// Only the horizontal offset goes to the curved detector; the vertical one stays
				// in the frustum for both shapes.
				offsets[size_t(frameIndex)] = Eigen::Vector2d(offU, 0.0);
				detector.p_curvedOffsets.setValue(offsets);
			}
			else if (shape != "FLAT")
				Log::log(Log::Error, s_category, "Unknown detector shape " + shape);
		}

		// The angle is in radians. Turn and shift share the z axis, so their order does not
		// matter: with angle pi/2 and z = 10, the point (1, 0, 0) goes to (0, 1, 10).
		const Eigen::Matrix4d motion = affine(Eigen::Translation3d(0.0, 0.0, z) * Eigen::AngleAxisd(phi, Eigen::Vector3d::UnitZ()));
		// Each later step multiplies from the left and so acts after the earlier ones. Together
		// the two turns send x to z, y to x and z to y. With rhoC 1000, rho 600 and no shifts, the
		// origin moves to (400, 0, 0), then (0, 0, 400), and the last step puts it at (0, 0,
		// -600).
		Eigen::Matrix4d model = affine(Eigen::Affine3d(Eigen::Translation3d(rhoC - rho, 0.0, 0.0)));
		model = affine(Eigen::Affine3d(Eigen::AngleAxisd(std::numbers::pi / 2, -Eigen::Vector3d::UnitY()))) * model;
		model = affine(Eigen::Affine3d(Eigen::AngleAxisd(std::numbers::pi / 2, -Eigen::Vector3d::UnitZ()))) * model;
		model.block<3, 1>(0, 3) += Eigen::Vector3d(dz, 0.0, -distance);

		if (m_rescaleIntercept.isValid() && m_rescaleSlope.isValid())
		{
			if (m_rescaleSlope.value() == 0.0)
				registerError({2, 0, "Rescale Slope is zero; the stored values are kept", m_rescaleSlope.tag()});
			else
			{
				// The descriptor takes the inverse of the DICOM rescale: slope 0.5 and intercept
				// -1 become scale 2 and shift 1, as value = stored * 0.5 - 1 gives stored = (value
				// + 1) * 2.
				ImageDescriptor d = frame->descriptor();
				d.scale = 1.0 / m_rescaleSlope.value();
				d.shift = -m_rescaleIntercept.value();
				frame->setDescriptor(d);
				frame->setDirtyMem();
			}
		}

		// The near plane lies halfway to the detector, so the detector's edges are halved to fit
		// it. At distance 1000 a centred 400 mm width gives -100 and 100 at depth 500, which
		// spread to -200 and 200 at the detector.
		const double p = distance / 2.0, q = distance;
		// A cylindrical detector already carries this offset in its curved offsets; adding it here
		// would count it twice.
		const double e = cylindrical ? 0.0 : offU;
		const double l = (dz - widthMM / 2.0 + e) / 2.0, r = (dz + widthMM / 2.0 + e) / 2.0;
		const double b = (offV - heightMM / 2.0) / 2.0, u = (offV + heightMM / 2.0) / 2.0;
		// The second row runs opposite to the usual top-minus-bottom form: bottom and top trade places.
		const Eigen::Matrix4d projection = ProjectiveGeometry::frustumMatrix(l, r, u, b, p, q);

		// Growing the lists keeps the matrices of frames already handled and fills only new slots
		// with identity.
		g.modelMatrices.resize(size_t(frameCount), Eigen::Matrix4d::Identity());
		g.frameIsoMatrices.resize(size_t(frameCount), Eigen::Matrix4d::Identity());
		g.projectionMatrices.resize(size_t(frameCount), Eigen::Matrix4d::Identity());
		// A detector without extent or a source on the detector (missing spacings or distances)
		// gives no frustum: the frame keeps identity matrices and the problem is reported.
		if (!(widthMM > 0.0f) || !(heightMM > 0.0f) || !(distance > 0.0f) || !projection.allFinite() || !model.allFinite() || !motion.allFinite())
			registerError({2, 0, "Frame " + std::to_string(frameIndex) + " has no valid projection geometry (detector spacings or source distance missing)", m_axialSpacing.tag()});
		else
		{
			g.projectionMatrices[size_t(frameIndex)] = projection;
			g.frameIsoMatrices[size_t(frameIndex)] = motion;
			g.modelMatrices[size_t(frameIndex)] = model;
		}
		// From here on the values belong to the whole set. Each call overwrites them, even when
		// the frame's matrices were rejected, so the last frame handled decides them.
		g.useMatrices = true;
		g.sourceDetDistance = rhoC;
		g.sourcePatDistance = rho;
		g.detSizeX = widthMM;
		g.detSizeY = heightMM;
		g.reconSize = 512.0;
	}
}
