#pragma once
// Draws a rectangle of an image set's first frame as a textured quad with the view state's
// matrices. A Slice names the rectangle in the image's own millimetres (origin at the image centre,
// x along columns, y along rows): its matrix moves the centred rectangle of half sizes (halfX,
// halfY) to where it lies in the image. Frames are windowed by their 2D display options (their own
// intensity range while no window is set) and drawn with the options' alpha.
#include "host/gl/ViewState.h"

#include <Eigen/Core>

#include <memory>
#include <unordered_map>

namespace Kestrion
{
	class DisplayOptions2d;
	class SharedImage;
	class SharedImageSet;

	struct Slice
	{
		Slice(const Eigen::Matrix4d& matrix, double halfX, double halfY)
			: matrix(matrix)
			, halfX(halfX)
			, halfY(halfY)
		{
		}
		Eigen::Matrix4d matrix;
		double halfX;
		double halfY;
	};

	class GlSliceRendererImage
	{
	public:
		/// `useOwnMatrix`: place the image in the world by its own matrix; otherwise the view state
		/// alone positions image millimetres.
		explicit GlSliceRendererImage(bool useOwnMatrix = true);
		~GlSliceRendererImage();
		GlSliceRendererImage(const GlSliceRendererImage&) = delete;
		GlSliceRendererImage& operator=(const GlSliceRendererImage&) = delete;

		void setIgnoreOwnMatrix(bool ignore) { m_useOwnMatrix = !ignore; }
		bool ignoresOwnMatrix() const { return !m_useOwnMatrix; }

		/// Draws the slice of the set's first frame; false when the set has no frame with pixels.
		bool draw(const GL::ViewState& state, const Slice& slice, const SharedImageSet& set, const DisplayOptions2d& options, const void* unused = nullptr);

	private:
		struct Cached
		{
			std::weak_ptr<SharedImage> image;
			unsigned int texture = 0;
		};
		unsigned int texture(const std::shared_ptr<SharedImage>& image, const DisplayOptions2d& options);

		bool m_useOwnMatrix;
		std::unordered_map<const SharedImage*, Cached> m_textures;
	};
}
