#pragma once
// Renders a GL view into a framebuffer of the current context and reads the pixels back, so that a
// view widget can paint what GL drew (and QWidget::grab() shows it). Stand-in internal.
#include <QImage>

#include <memory>

namespace Kestrion
{
	class GlSliceRendererImage;
	class GlView;

	class OffscreenRenderer
	{
	public:
		OffscreenRenderer();
		~OffscreenRenderer();
		OffscreenRenderer(const OffscreenRenderer&) = delete;
		OffscreenRenderer& operator=(const OffscreenRenderer&) = delete;

		/// Sets the view's viewport to (0, 0, width, height), clears to the background, draws the
		/// view's own content (a slice view's image) and then its visible objects, and returns the
		/// picture (top row first). A null image without a current GL context or for an empty size.
		/// The caller's framebuffer binding and viewport are restored.
		QImage render(GlView& view, int width, int height, const QColor& background = Qt::black);

	private:
		bool resize(int width, int height);
		void drawSliceContent(GlView& view);

		unsigned int m_framebuffer = 0;
		unsigned int m_color = 0;
		unsigned int m_depth = 0;
		int m_width = 0;
		int m_height = 0;
		std::unique_ptr<GlSliceRendererImage> m_sliceRenderer;
	};
}
