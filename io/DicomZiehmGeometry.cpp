// The rule of the C-arm with private group 0029: per-frame source and detector poses, or one set
// of detector corners and source for the series, or the detector window of the RFD device; a
// projection and model matrix per frame through the host's pinhole camera, and the 16-pixel
// border that these detectors deliver cropped off and mirrored.
#include "data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "io/DicomGeometryValues.h"
#include "io/DicomXrayPositioning.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <cstdlib>

namespace Kestrion::CT
{
	namespace
	{
		constexpr int s_border = 16;
		constexpr double s_nearPlane = 10.0;
		constexpr double s_farPlane = 10000.0;

		/// P1..P4: (-x, +y), (-x, -y), (+x, +y), (+x, -y) of the detector plane. The camera is made
		/// from them in the order P2, P1, P3, P4, so the image's rows (its width) run from P2 to P1,
		/// along the plane's y, and its columns (its height) from P2 to P4, along x.
		using Corners = std::array<Eigen::Vector3d, 4>;

		/// The detector rectangle of an image `imageWidth` wide and `imageHeight` high (mm) in the
		/// plane z: the width lies along y and the height along x, where the camera puts them.
		Corners cornersOfDetector(double imageWidth, double imageHeight, double z)
		{
			const double hx = imageHeight / 2, hy = imageWidth / 2;
			return {Eigen::Vector3d(-hx, hy, z), Eigen::Vector3d(-hx, -hy, z), Eigen::Vector3d(hx, hy, z), Eigen::Vector3d(hx, -hy, z)};
		}

		/// The corners of the detector window left after cropping `border` pixels off each side of a
		/// W x H frame: bilinear in the corner quadrilateral, so each axis shrinks by its own factor,
		/// 1 - 2 border / W along the image's width (P2 -> P1) and 1 - 2 border / H along its height
		/// (P2 -> P4); a square frame moves every corner towards the centre by the same factor.
		Corners croppedCorners(const Corners& p, int width, int height)
		{
			const double alongHeight = double(s_border) / height, alongWidth = double(s_border) / width;
			// a runs from P2 towards P4 (height), b from P2 towards P1 (width).
			const auto at = [&p](double a, double b) { return (1 - a) * (1 - b) * p[1] + (1 - a) * b * p[0] + a * (1 - b) * p[3] + a * b * p[2]; };
			return {at(alongHeight, 1 - alongWidth), at(alongHeight, alongWidth), at(1 - alongHeight, 1 - alongWidth), at(1 - alongHeight, alongWidth)};
		}

		bool parseInteger(const std::string& text, long& out)
		{
			char* end = nullptr;
			out = std::strtol(text.c_str(), &end, 10);
			return end != text.c_str();
		}

		bool parseDecimal(const std::string& text, double& out)
		{
			char* end = nullptr;
			out = std::strtod(text.c_str(), &end);
			return end != text.c_str() && std::isfinite(out);
		}
	}

	void XrayPositioning::ziehmRule(SharedImageSet& set, int frameIndex, ConeBeamGeometry& g)
	{
		SharedImage* frame = frameIndex >= 0 ? set.get(frameIndex) : nullptr;
		if (!frame)
			return;
		const int width = frame->descriptor().width, height = frame->descriptor().height;
		Corners p;
		Eigen::Vector3d source;
		const auto* spot = m_ziehmSpotPositions.item(size_t(frameIndex));
		if (spot)
		{
			if (frameIndex == 0 && m_detectorElementSpacing.isValid())
				DicomGeometryValues::writeDetectorSize(g, *frame, m_detectorElementSpacing.value());
			const bool hasPose = spot->m_sourcePoint.isValid() && spot->m_detectorTransformation.isValid() && spot->m_sourcePoint.value().size() >= 3 &&
								 spot->m_detectorTransformation.value().size() == 16;
			if (hasPose)
			{
				m_flipAndCropZiehmData = true;
				const auto& s = spot->m_sourcePoint.value();
				source = Eigen::Vector3d(s[0], s[1], s[2]);
				const Eigen::Matrix4d t = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(spot->m_detectorTransformation.value().data());
				p = cornersOfDetector(g.detSizeX, g.detSizeY, 0.0);
				for (auto& corner : p)
					corner = (t * corner.homogeneous()).head<3>();
			}
			else
			{
				p = cornersOfDetector(g.detSizeX, g.detSizeY, 100.0);
				source = Eigen::Vector3d(0.0, 0.0, -100.0);
			}
		}
		else if (hasZiehmSeriesPoints())
		{
			if (frameIndex == 0)
				Log::log(Log::Trace, "DICOM", "Loading Ziehm private tags");
			const auto& c = m_ziehmCornerPoints.value();
			for (int k = 0; k < 4; ++k)
				p[size_t(k)] = Eigen::Vector3d(c[size_t(3 * k)], c[size_t(3 * k + 1)], c[size_t(3 * k + 2)]);
			const auto& s = m_ziehmSourcePoint.value();
			source = Eigen::Vector3d(s[0], s[1], s[2]);
		}
		else
		{
			const std::array<const Dicom::Element<std::string>*, 9> texts = {&m_rfdColumnStart, &m_rfdColumnEnd, &m_rfdRowStart, &m_rfdRowEnd, &m_rfdDetectorOffset, &m_rfdReconRotX,
				&m_rfdNegatedAngleStart, &m_rfdNegatedReconOffsetX, &m_rfdReconOffsetY};
			for (const auto* t : texts)
				if (!t->isValid())
					return;
			if (!m_rfdPixelSpacing.isValid())
				return;
			Log::log(Log::Info, "CT.DicomConeBeamIOD", "RFD system detected");
			long c0 = 0, c1 = 0, r0 = 0, r1 = 0;
			double offset = 0, rotX = 0, negStart = 0, negOffsetX = 0, offsetY = 0;
			if (!parseInteger(m_rfdColumnStart.value(), c0) || !parseInteger(m_rfdColumnEnd.value(), c1) || !parseInteger(m_rfdRowStart.value(), r0) ||
				!parseInteger(m_rfdRowEnd.value(), r1) || !parseDecimal(m_rfdDetectorOffset.value(), offset) || !parseDecimal(m_rfdReconRotX.value(), rotX) ||
				!parseDecimal(m_rfdNegatedAngleStart.value(), negStart) || !parseDecimal(m_rfdNegatedReconOffsetX.value(), negOffsetX) ||
				!parseDecimal(m_rfdReconOffsetY.value(), offsetY))
			{
				registerError({2, 0, "RFD detector window or reconstruction values are not numbers", m_rfdColumnStart.tag()});
				return;
			}
			const Eigen::Vector2d spacing = m_rfdPixelSpacing.value();
			g.detSizeX = double(c1 - c0) * spacing[0];
			g.detSizeY = double(r1 - r0) * spacing[1];
			g.sourcePatDistance = 590.0;
			g.detOffsetX = offset;
			g.reconRotX = rotX;
			g.angleStart = -negStart;
			g.reconOffsetY = offsetY;
			g.reconOffsetX = -negOffsetX;
			return;
		}

		// Projection step.
		if (width > 2 * s_border && height > 2 * s_border)
			p = croppedCorners(p, width, height);
		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		Eigen::Matrix4d projection = Eigen::Matrix4d::Identity(), model = Eigen::Matrix4d::Identity();
		if (ProjectiveGeometry::computeProjectionMatrix(source, p[1], p[0], p[2], p[3], 1, 1, K, R, t))
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, 1, 1, s_nearPlane, s_farPlane, projection, model, false);
		if (!projection.allFinite() || !model.allFinite() || projection == Eigen::Matrix4d::Identity())
		{
			// The frame keeps its place in the lists, with a matrix that marks no projection.
			registerError({2, 0, "Frame " + std::to_string(frameIndex) + ": the detector corners and source give no projection", m_ziehmCornerPoints.tag()});
			projection = Eigen::Matrix4d::Identity();
			model = Eigen::Matrix4d::Identity();
		}
		g.projectionMatrices.push_back(projection);
		g.modelMatrices.push_back(model);
		if (frameIndex == 0)
			g.reconRotX = g.reconRotY = -90.0;

		MemImage* mem = set.mem(frameIndex);
		if (!m_flipAndCropZiehmData || !mem)
			return;
		if (width <= 2 * s_border || height <= 2 * s_border)
		{
			registerError({2, 0, "Frame " + std::to_string(frameIndex) + " is too small to remove its border", DcmTagKey(0x0028, 0x0011)});
			return;
		}
		if (frameIndex == 0)
			Log::log(Log::Info, "DICOM", "Cropping and flipping Ziehm ConeBeamData");
		auto cropped = ImageProcessing::createCropped(*mem, Eigen::Vector3i(width - 2 * s_border, height - 2 * s_border, mem->slices()), Eigen::Vector3i(s_border, s_border, -1));
		if (!cropped)
			return;
		ImageProcessing::computeFlipped(*cropped, 0);
		frame->assign(std::move(cropped));
		if (frameIndex == set.size() - 1)
		{
			// The detector loses the same border as the frames, on each axis by its own count.
			g.detSizeX *= 1.0 - 2.0 * s_border / width;
			g.detSizeY *= 1.0 - 2.0 * s_border / height;
		}
	}
}
