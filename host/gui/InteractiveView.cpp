#include "host/gui/InteractiveView.h"

#include "host/gui/GlViews.h"
#include "host/gui/OffscreenRenderer.h"

#include <Eigen/LU>
#include <QPainter>

namespace Kestrion
{
	InteractiveView::InteractiveView(std::unique_ptr<GlView> glView, QWidget* parent)
		: QWidget(parent)
		, m_glView(std::move(glView))
		, m_renderer(std::make_unique<OffscreenRenderer>())
	{
		setMinimumSize(64, 64);
		GL::ViewState state = m_glView->viewState();
		state.viewport = Eigen::Vector4i(0, 0, width(), height());
		m_glView->setViewState(state);
	}

	InteractiveView::~InteractiveView()
	{
		emit viewDeleted(this);
	}

	void InteractiveView::requestUpdate()
	{
		++m_updateRequests;
		update();
	}

	void InteractiveView::setFlip(bool flip)
	{
		m_flip = flip;
		if (auto* slice = dynamic_cast<GlSliceView*>(m_glView.get()))
			slice->setFlip(flip);
		requestUpdate();
	}

	Eigen::Vector3d InteractiveView::project(const Eigen::Vector3d& world) const
	{
		const GL::ViewState& s = m_glView->viewState();
		const Eigen::Vector4d clip = s.projection * s.modelView * Eigen::Vector4d(world.x(), world.y(), world.z(), 1.0);
		const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
		return {s.viewport[0] + (ndc.x() + 1.0) * 0.5 * s.viewport[2], s.viewport[3] - (s.viewport[1] + (ndc.y() + 1.0) * 0.5 * s.viewport[3]), (ndc.z() + 1.0) * 0.5};
	}

	Eigen::Vector3d InteractiveView::unproject(const Eigen::Vector3d& window) const
	{
		const GL::ViewState& s = m_glView->viewState();
		const Eigen::Vector4d ndc(2.0 * (window.x() - s.viewport[0]) / s.viewport[2] - 1.0, 2.0 * (s.viewport[3] - window.y() - s.viewport[1]) / s.viewport[3] - 1.0,
								  2.0 * window.z() - 1.0, 1.0);
		const Eigen::Vector4d world = (s.projection * s.modelView).inverse() * ndc;
		return world.head<3>() / world.w();
	}

	void InteractiveView::paintEvent(QPaintEvent*)
	{
		QPainter painter(this);
		const QImage picture = m_renderer->render(*m_glView, width(), height(), m_background);
		if (picture.isNull())
			painter.fillRect(rect(), m_background);
		else
			painter.drawImage(0, 0, picture);
	}

	void InteractiveView::resizeEvent(QResizeEvent* event)
	{
		QWidget::resizeEvent(event);
		GL::ViewState state = m_glView->viewState();
		state.viewport = Eigen::Vector4i(0, 0, width(), height());
		m_glView->setViewState(state);
	}

	ImageView2D::ImageView2D(QWidget* parent)
		: InteractiveView(std::make_unique<GlSliceView>(), parent)
	{
	}

	GlSliceView& ImageView2D::sliceView() const { return static_cast<GlSliceView&>(*glView()); }
}
