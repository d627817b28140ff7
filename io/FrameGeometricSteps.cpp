#include "io/FrameGeometricSteps.h"

#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "host/core/Log.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <utility>

namespace Kestrion::CT
{
	namespace
	{
		/// One step's pixel map and the frame size and pixel size after it.
		struct Layout
		{
			Eigen::Vector2d size;
			Eigen::Vector2d spacing;
		};

		Eigen::Matrix3d translation(double x, double y)
		{
			Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
			m(0, 2) = x;
			m(1, 2) = y;
			return m;
		}

		/// Runs the steps over a layout, composing their pixel maps.
		Eigen::Matrix3d walk(const FrameGeometricSteps& steps, Layout& layout, bool withFlips)
		{
			Eigen::Matrix3d map = Eigen::Matrix3d::Identity();
			const Eigen::Vector4i& c = steps.cropping;
			if (!c.isZero())
			{
				map = translation(-c[0], -c[2]) * map;
				layout.size -= Eigen::Vector2d(c[0] + c[1], c[2] + c[3]);
			}
			if (steps.downsample)
			{
				Eigen::Matrix3d half = Eigen::Matrix3d::Identity();
				half(0, 0) = half(1, 1) = 0.5;
				map = half * map;
				layout.size = Eigen::Vector2d(std::floor(layout.size.x() / 2.0), std::floor(layout.size.y() / 2.0));
				layout.spacing *= 2.0;
			}
			const double W = layout.size.x(), H = layout.size.y();
			Eigen::Matrix3d turn = Eigen::Matrix3d::Identity();
			switch (((steps.angle % 360) + 360) % 360)
			{
			case 90: // (u, v) -> (H - v, u)
				turn << 0, -1, H, 1, 0, 0, 0, 0, 1;
				break;
			case 180:
				turn << -1, 0, W, 0, -1, H, 0, 0, 1;
				break;
			case 270: // (u, v) -> (v, W - u)
				turn << 0, 1, 0, -1, 0, W, 0, 0, 1;
				break;
			default: break;
			}
			map = turn * map;
			if (steps.angle % 180 != 0)
			{
				std::swap(layout.size.x(), layout.size.y());
				std::swap(layout.spacing.x(), layout.spacing.y());
			}
			if (withFlips)
				for (int axis : steps.flipAxes)
				{
					Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
					flip(axis, axis) = -1.0;
					flip(axis, 2) = layout.size[axis];
					map = flip * map;
				}
			return map;
		}

		/// Continuous pixel position to normalised device coordinates (y upwards).
		Eigen::Matrix3d pixelToNdc(const Eigen::Vector2d& size)
		{
			Eigen::Matrix3d m;
			m << 2.0 / size.x(), 0, -1, 0, -2.0 / size.y(), 1, 0, 0, 1;
			return m;
		}

		/// Continuous pixel position to image millimetres (origin at the image centre).
		Eigen::Matrix3d pixelToImage(const Layout& layout)
		{
			Eigen::Matrix3d m;
			m << layout.spacing.x(), 0, -0.5 * layout.size.x() * layout.spacing.x(), 0, layout.spacing.y(), -0.5 * layout.size.y() * layout.spacing.y(), 0, 0, 1;
			return m;
		}

		/// A 2D affine map of (x, y) as a 4 x 4 matrix on homogeneous points with z untouched.
		Eigen::Matrix4d planar(const Eigen::Matrix3d& a)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<2, 2>(0, 0) = a.block<2, 2>(0, 0);
			m.block<2, 1>(0, 3) = a.block<2, 1>(0, 2);
			return m;
		}

		std::string flipName(int axis) { return axis == 0 ? "horizontal flip" : "vertical flip"; }
	}

	bool FrameGeometricSteps::apply(SharedImage& frame, bool* skippedCrop) const
	{
		if (skippedCrop)
			*skippedCrop = false;
		MemImage* image = frame.mem();
		if (!image)
			return false;
		const int width = image->width(), height = image->height();
		if (!cropping.isZero())
		{
			auto cropped = ImageProcessing::createCropped(*image,
				Eigen::Vector3i(width - cropping[0] - cropping[1], height - cropping[2] - cropping[3], -1), Eigen::Vector3i(cropping[0], cropping[2], -1));
			if (cropped)
				frame.assign(std::move(cropped));
			else if (skippedCrop)
				*skippedCrop = true;
		}
		if (downsample)
		{
			auto halved = ImageProcessing::createDownsampled(*frame.mem(), 2, 2, 1, false, 1);
			if (!halved)
				return false;
			frame.assign(std::move(halved));
		}
		size_t flipsDone = 0;
		if (angle % 360 != 0)
		{
			const int firstFlip = flipAxes.empty() ? -1 : flipAxes.front();
			auto turned = ImageProcessing::createRotated(*frame.mem(), 2, angle, firstFlip);
			if (!turned)
				return false;
			frame.assign(std::move(turned));
			flipsDone = flipAxes.empty() ? 0 : 1;
		}
		if (flipsDone < flipAxes.size())
		{
			for (size_t k = flipsDone; k < flipAxes.size(); ++k)
				ImageProcessing::computeFlipped(*frame.mem(), flipAxes[k]);
			frame.setDirtyMem();
		}
		return true;
	}

	Eigen::Vector2i FrameGeometricSteps::sizeAfter(const Eigen::Vector2i& size) const
	{
		Layout layout{size.cast<double>(), Eigen::Vector2d::Ones()};
		walk(*this, layout, true);
		return layout.size.cast<int>();
	}

	Eigen::Matrix3d FrameGeometricSteps::pixelMap(const Eigen::Vector2i& size, bool withFlips) const
	{
		Layout layout{size.cast<double>(), Eigen::Vector2d::Ones()};
		return walk(*this, layout, withFlips);
	}

	bool FrameGeometricSteps::mirrors() const
	{
		// A turn never mirrors; each flip does.
		return flipAxes.size() % 2 == 1;
	}

	std::string FrameGeometricSteps::geometryProblem(const SharedImageSet& set) const
	{
		const ConeBeamMetadata* metadata = ConeBeamMetadata::get(set);
		if (!metadata || metadata->usingLegacyGeometry() || !mirrors())
			return {};
		std::string steps;
		for (int axis : flipAxes)
			steps += (steps.empty() ? "" : " and ") + flipName(axis);
		return "the set's per-frame cameras cannot follow the " + steps + " of its frames: no camera mirrors its image";
	}

	bool FrameGeometricSteps::adjustGeometry(SharedImageSet& set, const Eigen::Vector2i& size, const std::string& category) const
	{
		ConeBeamMetadata* metadata = ConeBeamMetadata::get(set);
		if (!metadata)
		{
			Log::log(Log::Error, category, "The frames were cropped, halved, turned or mirrored, but the set has no projection geometry to follow them.");
			return false;
		}
		if (!any() || set.size() == 0)
			return true;
		if (const std::string problem = geometryProblem(set); !problem.empty())
		{
			Log::logLazy(Log::Error, category, [&] { return "The geometry does not describe the frames: " + problem + "."; });
			return false;
		}
		const int n = set.size();
		const Layout before{size.cast<double>(), Eigen::Vector2d::Ones()};

		if (metadata->usingLegacyGeometry())
		{
			ConeBeamGeometry& g = metadata->geometry();
			Layout after{before.size, Eigen::Vector2d(g.detSizeX / before.size.x(), g.detSizeY / before.size.y())};
			const Eigen::Matrix3d map = walk(*this, after, true);
			const Eigen::Matrix4d ndc = planar(pixelToNdc(after.size) * map * pixelToNdc(before.size).inverse());

			ConeBeamGeometry::MatrixList projections(static_cast<size_t>(n)), models(static_cast<size_t>(n));
			for (int i = 0; i < n; ++i)
			{
				projections[size_t(i)] = g.matrix(i, n);
				models[size_t(i)] = g.modelMatrix(i, n);
			}
			const bool stored = g.useMatrices;
			const size_t storedCount = stored ? g.projectionMatrices.size() : 0;
			if (!stored)
			{
				// Unused stored matrices would take effect once the stored ones are switched on.
				g.modelMatrices.clear();
				g.projectionMatrices.clear();
			}
			if (g.projectionMatrices.size() < size_t(n))
				g.projectionMatrices.resize(size_t(n), Eigen::Matrix4d::Identity());
			for (int i = 0; i < n; ++i)
			{
				Eigen::Matrix4d& p = g.projectionMatrices[size_t(i)];
				// The step acts on the image plane: it composes with the projection part alone,
				// so later changes of the frame's pose still apply.
				p = size_t(i) < storedCount ? Eigen::Matrix4d(ndc * p) : Eigen::Matrix4d(ndc * projections[size_t(i)] * models[size_t(i)].inverse());
			}
			g.useMatrices = true;
			g.detSizeX = after.size.x() * after.spacing.x();
			g.detSizeY = after.size.y() * after.spacing.y();
			return true;
		}

		for (int i = 0; i < n; ++i)
		{
			auto* detector = DetectorDataComponent::get(set, i);
			auto* source = SourceDataComponent::get(set, i);
			SharedImage* frame = set.get(i);
			if (!detector || !source || !frame)
				continue;
			// The frame's spacing now is the spacing after the steps; walk back to the one before.
			Eigen::Vector2d spacing = frame->descriptor().spacing.head<2>();
			if (angle % 180 != 0)
				std::swap(spacing.x(), spacing.y());
			if (downsample)
				spacing /= 2.0;
			const Layout start{before.size, spacing};
			Layout after = start;
			const Eigen::Matrix3d map = walk(*this, after, true);
			const Eigen::Matrix4d image = planar(pixelToImage(after) * map * pixelToImage(start).inverse());
			const Eigen::Matrix4d toDetector = frame->matrixToWorld();
			const Eigen::Matrix4d move = toDetector * image * toDetector.inverse();
			detector->p_matrixWorldToDetector.setValue(Eigen::Matrix4d(move * detector->p_matrixWorldToDetector.value()));
			const Eigen::Vector3d s = source->p_locationSourceInDetectorSpace.value();
			source->p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d((move * s.homogeneous()).head<3>()));
		}
		return true;
	}
}
