#include "host/gui/InteractiveView.h"

#include "host/gui/GlAnnotations.h"
#include "host/gui/GlViews.h"
#include "host/gui/Interactive.h"
#include "host/gui/OffscreenRenderer.h"
#include "host/gui/ViewInteraction.h"

#include <Eigen/LU>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>

namespace Kestrion
{
	InteractiveView::InteractiveView(std::unique_ptr<GlView> glView, QWidget* parent)
		: QWidget(parent)
		, m_glView(std::move(glView))
		, m_renderer(std::make_unique<OffscreenRenderer>())
	{
		setMinimumSize(64, 64);
		// Page Up/Down reach a view that was clicked or scrolled in.
		setFocusPolicy(Qt::WheelFocus);
		setViewport(*m_glView, Eigen::Vector4i(0, 0, width(), height()));
	}

	InteractiveView::~InteractiveView()
	{
		// The interactions this view owns die after its members; they must not reach the list then.
		for (const auto& e : m_interactions)
			disconnect(e.second, &QObject::destroyed, this, nullptr);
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

	const GL::ViewState& InteractiveView::currentViewState() const
	{
		// The image shown may have changed since the last paint: map through what is shown now.
		if (auto* slice = dynamic_cast<GlSliceView*>(m_glView.get()))
			slice->updateFit();
		return m_glView->viewState();
	}

	Eigen::Vector3d InteractiveView::project(const Eigen::Vector3d& world) const
	{
		const GL::ViewState& s = currentViewState();
		const Eigen::Vector4d clip = s.projection * s.modelView * Eigen::Vector4d(world.x(), world.y(), world.z(), 1.0);
		const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
		return {s.viewport[0] + (ndc.x() + 1.0) * 0.5 * s.viewport[2], s.viewport[3] - (s.viewport[1] + (ndc.y() + 1.0) * 0.5 * s.viewport[3]), (ndc.z() + 1.0) * 0.5};
	}

	Eigen::Vector3d InteractiveView::unproject(const Eigen::Vector3d& window) const
	{
		const GL::ViewState& s = currentViewState();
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
		{
			painter.drawImage(0, 0, picture);
			paintLabels(painter);
		}
	}

	void InteractiveView::paintLabels(QPainter& painter) const
	{
		// GL draws no text: labels of points (track numbers, bead indices, names) are written
		// over the picture at their points.
		for (const GlObject* object : m_glView->objects())
		{
			if (const auto* wrapper = dynamic_cast<const InteractiveObject*>(object))
				object = wrapper->object();
			const auto* point = dynamic_cast<const GlPoint*>(object);
			if (!point || !point->visible() || !point->labelVisible() || point->labelText().empty())
				continue;
			const auto at = point->point();
			if (!at)
				continue;
			const Eigen::Vector3d w = project(*at);
			if (!w.allFinite() || w.z() < 0.0 || w.z() > 1.0)
				continue;
			const Eigen::Vector4d c = point->labelColor().cwiseMax(0.0).cwiseMin(1.0);
			painter.setPen(QColor::fromRgbF(c[0], c[1], c[2], c[3]));
			painter.drawText(QPointF(w.x() + 3.0, w.y() + 0.5 * painter.fontMetrics().ascent()), QString::fromStdString(point->labelText()));
		}
	}

	void InteractiveView::resizeEvent(QResizeEvent* event)
	{
		QWidget::resizeEvent(event);
		setViewport(*m_glView, Eigen::Vector4i(0, 0, width(), height()));
	}

	void InteractiveView::addInteraction(ViewInteraction* interaction, int priority)
	{
		if (!interaction || std::any_of(m_interactions.begin(), m_interactions.end(), [&](const auto& e) { return e.second == interaction; }))
			return;
		if (!interaction->parent())
			interaction->setParent(this);
		const auto at = std::find_if(m_interactions.begin(), m_interactions.end(), [&](const auto& e) { return e.first < priority; });
		m_interactions.insert(at, {priority, interaction});
		// An interaction deleted elsewhere leaves the list.
		connect(interaction, &QObject::destroyed, this, [this, interaction] { std::erase_if(m_interactions, [&](const auto& e) { return e.second == interaction; }); });
	}

	void InteractiveView::setInteractions(const std::vector<ViewInteraction*>& interactions)
	{
		for (const auto& e : std::vector<std::pair<int, ViewInteraction*>>(m_interactions))
			removeInteraction(e.second);
		for (ViewInteraction* interaction : interactions)
			addInteraction(interaction, 0);
	}

	bool InteractiveView::removeInteraction(ViewInteraction* interaction)
	{
		const auto removed = std::erase_if(m_interactions, [&](const auto& e) { return e.second == interaction; });
		if (removed)
			disconnect(interaction, &QObject::destroyed, this, nullptr);
		return removed > 0;
	}

	std::vector<ViewInteraction*> InteractiveView::interactions() const
	{
		std::vector<ViewInteraction*> list;
		for (const auto& e : m_interactions)
			list.push_back(e.second);
		return list;
	}

	bool InteractiveView::event(QEvent* event)
	{
		switch (event->type())
		{
		case QEvent::MouseButtonPress:
		case QEvent::MouseButtonRelease:
		case QEvent::MouseMove:
		case QEvent::MouseButtonDblClick:
		case QEvent::Wheel:
		case QEvent::KeyPress:
		{
			// A copy, guarded: an interaction may remove or delete interactions while it is asked.
			std::vector<QPointer<ViewInteraction>> asked;
			for (const auto& e : m_interactions)
				asked.emplace_back(e.second);
			for (const auto& interaction : asked)
				if (interaction && interaction->sceneEvent(event))
				{
					event->accept();
					return true;
				}
			if (event->type() == QEvent::Wheel)
			{
				const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
				if (delta != 0 && stepSlice(delta > 0 ? std::max(delta / 120, 1) : std::min(delta / 120, -1)))
				{
					event->accept();
					return true;
				}
			}
			if (event->type() == QEvent::KeyPress)
			{
				const int key = static_cast<QKeyEvent*>(event)->key();
				if ((key == Qt::Key_PageUp || key == Qt::Key_PageDown) && stepSlice(key == Qt::Key_PageUp ? 1 : -1))
				{
					event->accept();
					return true;
				}
			}
			if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
			{
				// The click goes to what waits for it when it happens: a listener told of one
				// placement may show further annotations, which wait for a click of their own.
				// An annotation taken out of the view meanwhile (and perhaps deleted) is skipped.
				std::vector<InteractiveObject*> waiting;
				for (GlObject* object : m_glView->objects())
					if (auto* wrapper = dynamic_cast<InteractiveObject*>(object); wrapper && wrapper->visible())
						if (auto* points = dynamic_cast<PointBasedAnnotationManipulator*>(wrapper->manipulator()); points && points->placementMode())
							waiting.push_back(wrapper);
				bool placed = false;
				for (InteractiveObject* wrapper : waiting)
					if (m_glView->hasObject(wrapper))
						placed = static_cast<PointBasedAnnotationManipulator*>(wrapper->manipulator())->placeAt(*this, static_cast<QMouseEvent*>(event)->localPos()) || placed;
				if (placed)
				{
					requestUpdate();
					event->accept();
					return true;
				}
			}
			break;
		}
		default: break;
		}
		return QWidget::event(event);
	}

	bool InteractiveView::stepSlice(int steps)
	{
		auto* slice = dynamic_cast<GlSliceView*>(m_glView.get());
		if (!slice || !slice->stepSlice(steps))
			return false;
		requestUpdate();
		emit sliceChanged(this);
		return true;
	}

	ImageView2D::ImageView2D(QWidget* parent)
		: InteractiveView(std::make_unique<GlSliceView>(), parent)
	{
	}

	GlSliceView& ImageView2D::sliceView() const { return static_cast<GlSliceView&>(*glView()); }
}
