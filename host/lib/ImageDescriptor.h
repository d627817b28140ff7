#pragma once
// Layout and intensity mapping of one image, and its placement in the world.
//
// Coordinate systems (all right-handed, in mm unless noted):
// - pixel: integer positions are pixel centres; pixel (0, 0, 0) is the first stored element.
// - image: the pixel grid scaled by the spacing and centred on the image centre, so that
//   image = (pixel - 0.5 * size + 0.5) * spacing per axis. The origin lies at the image centre.
// - world: image coordinates mapped by the image's 4x4 world matrix (image-to-world).
//
// Intensities: stored = (original + shift) * scale, so original = stored / scale - shift.
#include "host/lib/PixelType.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace Kestrion
{
	class ImageDescriptor
	{
	public:
		/// Aspects that isApprox ignores; 0 compares everything.
		enum CompareFlags : int
		{
			IgnorePixelType = 1,
			IgnoreDimensions = 2,
			IgnoreSpacing = 4,
			IgnoreChannels = 16,
			IgnoreShiftScale = 32,
			IgnoreMetric = 64,
			IgnoreMatrix = 128 ///< only meaningful for ImageDescriptorWorld
		};

		ImageDescriptor() = default;
		ImageDescriptor(PixelType pixelType, int width, int height, int slices = 1, int channels = 1);
		ImageDescriptor(PixelType pixelType, const Eigen::Vector3i& dimensions, int channels = 1);

		PixelType pixelType = PixelType::UByte;
		int width = 0;
		int height = 0;
		int slices = 0;
		int channels = 1;
		Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
		bool isMetric = false;
		double shift = 0.0;
		double scale = 1.0;

		/// 3 with more than one slice, 2 with more than one row, else 1.
		int dimension() const;
		Eigen::Vector3i dimensions() const { return {width, height, slices}; }
		void setDimensions(const Eigen::Vector3i& d);
		/// Number of pixels (width * height * slices). The sizes below are -1 when the product
		/// cannot be represented: sizes come from files, and an overflowing product must not wrap
		/// into a small, plausible buffer size.
		std::int64_t size() const;
		/// Number of elements (pixels * channels).
		std::int64_t elementCount() const;
		std::int64_t byteSize() const;
		/// Linear element index of (x, y, z, c): channels interleaved, x fastest, then y, then z.
		std::int64_t index(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t c = 0) const
		{
			return ((z * height + y) * width + x) * channels + c;
		}
		/// Known pixel type, positive sizes and channels whose byte size is representable, positive
		/// finite spacing and a non-zero finite scale.
		bool isValid() const;
		/// Extent of the image in mm (dimensions times spacing).
		Eigen::Vector3d extent() const;

		/// Approximate equality of the aspects not ignored by `flags` (CompareFlags or-ed):
		/// spacing, shift and scale within a relative 1e-6, everything else exactly.
		bool isApprox(const ImageDescriptor& other, int flags = 0) const;
		bool operator==(const ImageDescriptor& other) const;

		Eigen::Vector3d pixelToImage(const Eigen::Vector3d& pixel) const;
		Eigen::Vector3d imageToPixel(const Eigen::Vector3d& image) const;
		Eigen::Matrix4d pixelToImageMatrix() const;
		Eigen::Matrix4d imageToPixelMatrix() const;

		double storageToOriginal(double stored) const { return stored / scale - shift; }
		double originalToStorage(double original) const { return (original + shift) * scale; }

		/// "640x480x1, 1 channel(s), uint8, spacing 1 1 1" style summary for log messages.
		std::string toString() const;
	};

	/// A descriptor with its image-to-world matrix.
	class ImageDescriptorWorld
	{
	public:
		ImageDescriptorWorld() = default;
		explicit ImageDescriptorWorld(const ImageDescriptor& descriptor, const Eigen::Matrix4d& matrixToWorld = Eigen::Matrix4d::Identity());

		ImageDescriptor descriptor;
		/// Image coordinates to world coordinates.
		Eigen::Matrix4d matrixToWorld = Eigen::Matrix4d::Identity();

		Eigen::Matrix4d matrixFromWorld() const { return matrixToWorld.inverse(); }
		Eigen::Matrix4d pixelToWorldMatrix() const;
		Eigen::Matrix4d worldToPixelMatrix() const;
		/// Texture coordinates (0 to 1 across the image, pixel centres at (i + 0.5) / size) to world.
		Eigen::Matrix4d textureToWorldMatrix() const;
		Eigen::Matrix4d imageToPixelMatrix() const { return descriptor.imageToPixelMatrix(); }
		Eigen::Matrix4d pixelToImageMatrix() const { return descriptor.pixelToImageMatrix(); }
		Eigen::Vector3d pixelToWorld(const Eigen::Vector3d& pixel) const;
		Eigen::Vector3d worldToPixel(const Eigen::Vector3d& world) const;

		/// As ImageDescriptor::isApprox, and the world matrices within a relative 1e-9 unless IgnoreMatrix is set.
		bool isApprox(const ImageDescriptorWorld& other, int flags = 0) const;
	};
}
