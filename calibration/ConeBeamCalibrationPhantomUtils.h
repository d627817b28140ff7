#pragma once
// Voxelised marker phantoms: spheres of constant intensity with a soft rim, added into an empty
// volume laid out like a reference image. Used to simulate acquisitions of calibration phantoms.
#include "host/lib/ImageDescriptor.h"
#include "host/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrion::CT::ConeBeamCalibrationPhantomUtils
{
	/// One spherical marker.
	struct Marker
	{
		/// Centre in the volume's image coordinates (mm, origin at the volume centre).
		Eigen::Vector3d position = Eigen::Vector3d::Zero();
		/// Full value inside this radius (mm), falling linearly to 0 at 1.2 times it.
		double radius = 0.0;
		/// Intensity at full weight before the descriptor's shift and scale.
		int value = 0;
	};

	/// A volume of the reference's layout (sizes, channels, spacing, shift, scale) and of the element
	/// type of `T`, zero except for the markers, which are added into channel 0 in list order at
	/// (value + shift) * scale times their weight. Integer volumes round each increment and saturate at their type's range
	/// where markers overlap. Null, with an error logged, for an empty marker list or a reference
	/// that cannot be allocated; markers with a centre that is not finite are skipped.
	template <class T>
	std::unique_ptr<TypedImage<T>> createPhantomVolume(const std::vector<Marker>& markers, const ImageDescriptor& reference);

	/// The typed variant for the reference's pixel type (half floats give a float volume); null
	/// without a message for any other pixel type.
	std::unique_ptr<MemImage> createPhantomVolume(const std::vector<Marker>& markers, const ImageDescriptor& reference);
}
