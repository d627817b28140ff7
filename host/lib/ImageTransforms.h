#pragma once
// CPU helpers that crop, rotate and mirror memory images element by element, whatever their pixel
// type; channels, spacing and intensity mapping are kept (a rotation by 90 degrees swaps the
// spacing of the axes it swaps).
#include "host/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>

namespace Kestrion::ImageProcessing
{
	/// The block of `extent` elements per axis starting at `start`; -1 in `start` means 0, -1 in
	/// `extent` the rest of the axis. Null when the block is empty or does not lie inside the image.
	std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& extent, const Eigen::Vector3i& start);

	/// The image turned by a multiple of 90 degrees about axis 2 (the only axis supported), then
	/// mirrored along `flipAxis` (-1: none). Turning by +90 takes the first axis to the second:
	/// output (x', y') = input (y', H - 1 - x'), so a W x H image becomes H x W. Null for any
	/// other axis or angle.
	std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, double angle, int flipAxis = -1);

	/// Mirrors the image in place along axis 0, 1 or 2; false for any other axis.
	bool computeFlipped(MemImage& image, int axis);
}
