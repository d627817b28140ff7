#include "host/lib/ImageDescriptor.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Kestrion
{
	namespace
	{
		bool closeRelative(double a, double b, double tolerance)
		{
			if (a == b)
				return true;
			return std::abs(a - b) <= tolerance * std::max(std::abs(a), std::abs(b));
		}
	}

	ImageDescriptor::ImageDescriptor(PixelType pixelType, int width, int height, int slices, int channels)
		: pixelType(pixelType)
		, width(width)
		, height(height)
		, slices(slices)
		, channels(channels)
	{
	}

	ImageDescriptor::ImageDescriptor(PixelType pixelType, const Eigen::Vector3i& dimensions, int channels)
		: ImageDescriptor(pixelType, dimensions.x(), dimensions.y(), dimensions.z(), channels)
	{
	}

	int ImageDescriptor::dimension() const
	{
		if (slices > 1)
			return 3;
		return height > 1 ? 2 : 1;
	}

	void ImageDescriptor::setDimensions(const Eigen::Vector3i& d)
	{
		width = d.x();
		height = d.y();
		slices = d.z();
	}

	namespace
	{
		/// The product, or -1 when it overflows.
		std::int64_t checkedProduct(std::initializer_list<std::int64_t> factors)
		{
			std::int64_t product = 1;
			for (std::int64_t f : factors)
				if (__builtin_mul_overflow(product, f, &product))
					return -1;
			return product;
		}
	}

	std::int64_t ImageDescriptor::size() const { return checkedProduct({width, height, slices}); }

	std::int64_t ImageDescriptor::elementCount() const
	{
		const std::int64_t pixels = size();
		return pixels < 0 ? -1 : checkedProduct({pixels, channels});
	}

	std::int64_t ImageDescriptor::byteSize() const
	{
		const std::int64_t elements = elementCount();
		return elements < 0 ? -1 : checkedProduct({elements, pixelTypeSize(pixelType)});
	}

	bool ImageDescriptor::isValid() const
	{
		return isValidPixelType(pixelType) && width > 0 && height > 0 && slices > 0 && channels > 0 && byteSize() > 0 && spacing.allFinite() &&
			(spacing.array() > 0.0).all() && std::isfinite(shift) && std::isfinite(scale) && scale != 0.0;
	}

	Eigen::Vector3d ImageDescriptor::extent() const { return dimensions().cast<double>().cwiseProduct(spacing); }

	bool ImageDescriptor::isApprox(const ImageDescriptor& other, int flags) const
	{
		constexpr double tolerance = 1e-6;
		if (!(flags & IgnorePixelType) && pixelType != other.pixelType)
			return false;
		if (!(flags & IgnoreDimensions) && dimensions() != other.dimensions())
			return false;
		if (!(flags & IgnoreChannels) && channels != other.channels)
			return false;
		if (!(flags & IgnoreSpacing))
			for (int i = 0; i < 3; ++i)
				if (!closeRelative(spacing[i], other.spacing[i], tolerance))
					return false;
		if (!(flags & IgnoreShiftScale) && (!closeRelative(shift, other.shift, tolerance) || !closeRelative(scale, other.scale, tolerance)))
			return false;
		if (!(flags & IgnoreMetric) && isMetric != other.isMetric)
			return false;
		return true;
	}

	bool ImageDescriptor::operator==(const ImageDescriptor& other) const
	{
		return pixelType == other.pixelType && dimensions() == other.dimensions() && channels == other.channels && spacing == other.spacing &&
			isMetric == other.isMetric && shift == other.shift && scale == other.scale;
	}

	Eigen::Vector3d ImageDescriptor::pixelToImage(const Eigen::Vector3d& pixel) const
	{
		return (pixel - 0.5 * dimensions().cast<double>() + Eigen::Vector3d::Constant(0.5)).cwiseProduct(spacing);
	}

	Eigen::Vector3d ImageDescriptor::imageToPixel(const Eigen::Vector3d& image) const
	{
		return image.cwiseQuotient(spacing) + 0.5 * dimensions().cast<double>() - Eigen::Vector3d::Constant(0.5);
	}

	Eigen::Matrix4d ImageDescriptor::pixelToImageMatrix() const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = spacing.asDiagonal();
		m.topRightCorner<3, 1>() = pixelToImage(Eigen::Vector3d::Zero());
		return m;
	}

	Eigen::Matrix4d ImageDescriptor::imageToPixelMatrix() const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = spacing.cwiseInverse().asDiagonal();
		m.topRightCorner<3, 1>() = imageToPixel(Eigen::Vector3d::Zero());
		return m;
	}

	std::string ImageDescriptor::toString() const
	{
		std::ostringstream s;
		s << width << "x" << height << "x" << slices << ", " << channels << " channel(s), " << pixelTypeName(pixelType) << ", spacing "
		  << spacing.x() << " " << spacing.y() << " " << spacing.z();
		return s.str();
	}

	ImageDescriptorWorld::ImageDescriptorWorld(const ImageDescriptor& descriptor, const Eigen::Matrix4d& matrixToWorld)
		: descriptor(descriptor)
		, matrixToWorld(matrixToWorld)
	{
	}

	Eigen::Matrix4d ImageDescriptorWorld::pixelToWorldMatrix() const { return matrixToWorld * descriptor.pixelToImageMatrix(); }

	Eigen::Matrix4d ImageDescriptorWorld::worldToPixelMatrix() const { return descriptor.imageToPixelMatrix() * matrixToWorld.inverse(); }

	Eigen::Matrix4d ImageDescriptorWorld::textureToWorldMatrix() const
	{
		const Eigen::Vector3d extent = descriptor.extent();
		Eigen::Matrix4d textureToImage = Eigen::Matrix4d::Identity();
		textureToImage.topLeftCorner<3, 3>() = extent.asDiagonal();
		textureToImage.topRightCorner<3, 1>() = -0.5 * extent;
		return matrixToWorld * textureToImage;
	}

	Eigen::Vector3d ImageDescriptorWorld::pixelToWorld(const Eigen::Vector3d& pixel) const
	{
		return (pixelToWorldMatrix() * pixel.homogeneous()).head<3>();
	}

	Eigen::Vector3d ImageDescriptorWorld::worldToPixel(const Eigen::Vector3d& world) const
	{
		return (worldToPixelMatrix() * world.homogeneous()).head<3>();
	}

	bool ImageDescriptorWorld::isApprox(const ImageDescriptorWorld& other, int flags) const
	{
		if (!descriptor.isApprox(other.descriptor, flags))
			return false;
		if (flags & ImageDescriptor::IgnoreMatrix)
			return true;
		const double difference = (matrixToWorld - other.matrixToWorld).squaredNorm();
		return difference <= 1e-18 * std::max({matrixToWorld.squaredNorm(), other.matrixToWorld.squaredNorm(), 1.0});
	}
}
