#include "host/gui/GlSliceRendererImage.h"

#include "host/gl/Context.h"
#include "host/gl/GlError.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Kestrion
{
	namespace
	{
		/// Grey RGBA bytes of channel 0 of the first slice, windowed by level and width, or by the
		/// image's own finite range when the width is not positive.
		std::vector<unsigned char> greyBytes(const MemImage& mem, double level, double width)
		{
			const std::int64_t n = std::int64_t(mem.width()) * mem.height();
			const int channels = mem.channels();
			if (!(width > 0.0))
			{
				double lo = std::numeric_limits<double>::infinity(), hi = -lo;
				for (std::int64_t i = 0; i < n; ++i)
				{
					const double v = mem.valueAt(i * channels);
					if (std::isfinite(v))
						lo = std::min(lo, v), hi = std::max(hi, v);
				}
				// A constant image shows white: it is all signal.
				level = hi > lo ? 0.5 * (lo + hi) : hi - 0.5;
				width = hi > lo ? hi - lo : 1.0;
			}
			std::vector<unsigned char> bytes(size_t(n) * 4, 255);
			for (std::int64_t i = 0; i < n; ++i)
			{
				const double v = mem.valueAt(i * channels);
				const double t = std::isfinite(v) ? std::clamp((v - level) / width + 0.5, 0.0, 1.0) : 0.0;
				const auto g = static_cast<unsigned char>(std::lround(255.0 * t));
				bytes[size_t(i) * 4 + 0] = bytes[size_t(i) * 4 + 1] = bytes[size_t(i) * 4 + 2] = g;
			}
			return bytes;
		}
	}

	GlSliceRendererImage::GlSliceRendererImage(bool useOwnMatrix)
		: m_useOwnMatrix(useOwnMatrix)
	{
	}

	GlSliceRendererImage::~GlSliceRendererImage()
	{
		for (auto& [key, cached] : m_textures)
			if (cached.texture && GL::hasCurrentContext())
				glDeleteTextures(1, &cached.texture);
	}

	unsigned int GlSliceRendererImage::texture(const std::shared_ptr<SharedImage>& image, const DisplayOptions2d& options)
	{
		Cached& cached = m_textures[image.get()];
		if (cached.texture && cached.image.lock() == image)
			return cached.texture;
		const MemImage* mem = image->mem();
		if (!mem || mem->width() <= 0 || mem->height() <= 0)
			return 0;
		const std::vector<unsigned char> bytes = greyBytes(*mem, options.windowLevel(), options.windowWidth());
		if (!cached.texture)
			glGenTextures(1, &cached.texture);
		cached.image = image;
		GLint previous = 0;
		glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
		glBindTexture(GL_TEXTURE_2D, cached.texture);
		glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, mem->width(), mem->height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
		glBindTexture(GL_TEXTURE_2D, GLuint(previous));
		return cached.texture;
	}

	bool GlSliceRendererImage::draw(const GL::ViewState& state, const Slice& slice, const SharedImageSet& set, const DisplayOptions2d& options, const void*)
	{
		std::shared_ptr<SharedImage> image = set.getShared(0);
		if (!image)
			return false;
		const unsigned int id = texture(image, options);
		if (!id)
			return false;
		const Eigen::Vector3d extent = image->descriptor().extent();
		Eigen::Matrix4d modelView = state.modelView;
		if (m_useOwnMatrix)
			modelView = modelView * set.matrixToWorld();

		GLint program = 0, previousTexture = 0, vertexArray = 0;
		glGetIntegerv(GL_CURRENT_PROGRAM, &program);
		glGetIntegerv(GL_TEXTURE_BINDING_2D, &previousTexture);
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
		glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_TEXTURE_BIT | GL_COLOR_BUFFER_BIT);
		glUseProgram(0);
		glBindVertexArray(0);
		glMatrixMode(GL_PROJECTION);
		glPushMatrix();
		glLoadMatrixd(state.projection.data());
		glMatrixMode(GL_MODELVIEW);
		glPushMatrix();
		glLoadMatrixd(modelView.data());
		glActiveTexture(GL_TEXTURE0);
		glEnable(GL_TEXTURE_2D);
		glBindTexture(GL_TEXTURE_2D, id);
		glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
		const double alpha = std::clamp(options.alpha(), 0.0, 1.0);
		if (alpha < 1.0)
		{
			glEnable(GL_BLEND);
			glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
		}
		glColor4d(1.0, 1.0, 1.0, alpha);
		glBegin(GL_QUADS);
		for (const auto& [sx, sy] : {std::pair{-1.0, -1.0}, std::pair{1.0, -1.0}, std::pair{1.0, 1.0}, std::pair{-1.0, 1.0}})
		{
			const Eigen::Vector4d p = slice.matrix * Eigen::Vector4d(sx * slice.halfX, sy * slice.halfY, 0.0, 1.0);
			glTexCoord2d(p.x() / extent.x() + 0.5, p.y() / extent.y() + 0.5);
			glVertex3d(p.x(), p.y(), p.z());
		}
		glEnd();
		glMatrixMode(GL_MODELVIEW);
		glPopMatrix();
		glMatrixMode(GL_PROJECTION);
		glPopMatrix();
		glMatrixMode(GL_MODELVIEW);
		glPopAttrib();
		glBindTexture(GL_TEXTURE_2D, GLuint(previousTexture));
		glBindVertexArray(GLuint(vertexArray));
		glUseProgram(GLuint(program));
		GL::takeErrors("GlSliceRendererImage::draw");
		return true;
	}
}
