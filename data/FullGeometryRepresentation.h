#pragma once
// The projection geometry of one frame as a plain value, and its conversions to the camera
// conventions used elsewhere.
//
// Detector space, the frame of the record: origin at the centre of the frame image, x along the
// image columns, y along the image rows (mm), the detector in the plane z = 0 and z pointing from
// the source towards the detector, so that the source lies at negative z. The source-to-detector
// distance is -locationSourceInDetectorSpace.z, and (x, y) of the source is the principal point
// relative to the image centre.
//
// Conventions of the conversions: OpenCV P = K [R | t] in image millimetres or in pixel indices
// (pixel centres on integers, rows downwards); OpenGL (modelview, projection) whose product maps
// world mm to the normalised device coordinates of the frame image (y upwards), and its top-left
// form with the y row negated. All functions are pure and log nothing.
#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <optional>
#include <tuple>
#include <utility>

namespace Kestrion::CT
{
	class SourceDataComponent;
	class DetectorDataComponent;
}

namespace Kestrion::CT::GeometryUtils
{
	struct FullGeometryRepresentation
	{
		FullGeometryRepresentation() = default;
		/// The components' current values and the given descriptor.
		FullGeometryRepresentation(const SourceDataComponent& source, const DetectorDataComponent& detector, std::optional<ImageDescriptorWorld> descriptor = std::nullopt);
		FullGeometryRepresentation(const Eigen::Vector3d& source, const Eigen::Matrix4d& worldToDetector, const Eigen::Vector2i& indexAndRange,
			std::optional<ImageDescriptorWorld> descriptor = std::nullopt);

		/// Position of the X-ray source in detector space (mm).
		Eigen::Vector3d locationSourceInDetectorSpace = Eigen::Vector3d::Zero();
		/// World (mm) to detector space; rigid for records made by the conversions.
		Eigen::Matrix4d matrixWorldToDetector = Eigen::Matrix4d::Identity();
		/// (index of the frame in its acquisition, frame count of the acquisition); (-1, -1) unset.
		Eigen::Vector2i persistentIndexAndRange = Eigen::Vector2i(-1, -1);
		/// The frame image's descriptor; its matrix W maps image coordinates into detector space.
		std::optional<ImageDescriptorWorld> imageDescriptorWorld;
	};

	/// (K, R, t) of P = K [R | t].
	using OpenCVComponents = std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d>;
	/// (modelview, projection).
	using OpenGLComponents = std::pair<Eigen::Matrix4d, Eigen::Matrix4d>;
	using Matrix34d = Eigen::Matrix<double, 3, 4>;

	/// Record of the camera K [R | t] in pixel units for an image of `size` pixels with `spacing`
	/// mm per pixel. Only fx = K(0, 0) and the principal point are read: the y focal length is
	/// carried by the y spacing.
	FullGeometryRepresentation frameGeometryFromOpenCVMatrixComponents(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
		const Eigen::Vector2d& spacing, const Eigen::Vector2i& size);
	/// Record of a 3x4 pixel-unit camera. When the spacing's aspect does not match the camera's
	/// focal ratio (sy / sx != fx / fy), the y spacing becomes sx * fx / fy. A matrix that is no
	/// camera (singular or non-finite, also one whose factors overflow) gives a record whose source
	/// and world-to-detector matrix are NaN (see isFinite), with the requested image layout.
	FullGeometryRepresentation frameGeometryFromOpenCVMatrix(const Matrix34d& P, int width, int height, const Eigen::Vector2d& spacing);
	/// Record of an OpenGL world-to-clip matrix for a width x height image.
	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& M, int width, int height, const Eigen::Vector2d& spacing);
	/// The same for a one-pixel image whose pixel is `spacing` large.
	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& M, const Eigen::Vector2d& spacing);

	/// False for the record of a matrix that is no camera: any non-finite source, matrix or spacing.
	bool isFinite(const FullGeometryRepresentation& g);

	/// W^-1 * matrixWorldToDetector (W the identity without a descriptor).
	Eigen::Matrix4d matrixFromWorldToImage(const FullGeometryRepresentation& g);
	Eigen::Matrix4d matrixFromImageToWorld(const FullGeometryRepresentation& g);
	double sourceToDetectorDistance(const FullGeometryRepresentation& g);
	Eigen::Vector3d sourcePositionWorld(const FullGeometryRepresentation& g);

	/// (K, R, t) in image millimetres; R is the rotation nearest to the record's 3x3 block.
	OpenCVComponents matrixComponentsOpenCVToImage(const FullGeometryRepresentation& g);
	/// (K, R, t) in pixel indices (image millimetres without a descriptor).
	OpenCVComponents matrixComponentsOpenCVToPixel(const FullGeometryRepresentation& g);
	Matrix34d matrixOpenCVToImage(const FullGeometryRepresentation& g);
	Matrix34d matrixOpenCVToPixel(const FullGeometryRepresentation& g);

	/// (modelview, projection) with near plane SDD / 4 and far plane SDD. These need the image
	/// size: for a record without a descriptor every entry is NaN, so that the missing size cannot
	/// pass unnoticed as a plausible matrix.
	OpenGLComponents matrixComponentsGl(const FullGeometryRepresentation& g);
	/// projection * modelview.
	Eigen::Matrix4d matrixGlToImage(const FullGeometryRepresentation& g);
	/// projection * modelview with its second row negated (image origin at the top left).
	Eigen::Matrix4d matrixGlToImageTopLeft(const FullGeometryRepresentation& g);
}
