#pragma once
// A view widget of the display: it owns a GL view (slice or volume view), paints what that view
// renders offscreen in the current GL context, writes the visible labels of its points as text
// beside them, and records what the display shows in it. Without
// a current context it paints its background only.
#include "host/gl/ViewState.h"
#include "host/gui/GuiView.h"
#include "host/lib/Data.h"

#include <Eigen/Core>
#include <QWidget>

#include <memory>
#include <vector>

class QPainter;

namespace Kestrion
{
	class GlView;
	class GlSliceView;
	class OffscreenRenderer;
	class ViewInteraction;

	class InteractiveView : public QWidget, public GUI::View
	{
		Q_OBJECT
	public:
		/// Takes the GL view; `parent` as for any widget.
		explicit InteractiveView(std::unique_ptr<GlView> glView, QWidget* parent = nullptr);
		~InteractiveView() override;

		GlView* glView() const override { return m_glView.get(); }
		void requestUpdate() override;
		/// Number of repaints asked for so far.
		int updateRequests() const { return m_updateRequests; }

		/// The data the display shows in this view, in the order shown.
		const DataList& visibleData() const { return m_visible; }
		void setVisibleData(const DataList& data) { m_visible = data; }

		bool flip() const { return m_flip; }
		/// Mirrors a slice view's image top to bottom.
		void setFlip(bool flip);

		/// Window pixel coordinates (x right, y down, from the widget's top left) of a world point,
		/// and the depth in [0, 1]; through the GL view's current view state (a slice view fitting
		/// its image refits first, so this is the mapping the view draws with).
		Eigen::Vector3d project(const Eigen::Vector3d& world) const;
		/// The world point of window coordinates and depth (the inverse of project).
		Eigen::Vector3d unproject(const Eigen::Vector3d& window) const;

		void setBackgroundColor(const QColor& color) { m_background = color; }

		/// Adds the interaction (the view takes it as a Qt child when it has no parent); the higher
		/// the priority, the earlier it is asked. Equal priorities keep the order of adding.
		void addInteraction(ViewInteraction* interaction, int priority = 0);
		/// Replaces the interactions (those no longer listed stay with their parents).
		void setInteractions(const std::vector<ViewInteraction*>& interactions);
		bool removeInteraction(ViewInteraction* interaction);
		std::vector<ViewInteraction*> interactions() const;
		/// The first interaction of type T, or null.
		template <class T>
		T* interaction() const
		{
			for (const auto& entry : m_interactions)
				if (auto* found = dynamic_cast<T*>(entry.second))
					return found;
			return nullptr;
		}

	signals:
		void viewDeleted(Kestrion::InteractiveView* view);
		/// A slice view moved to another plane of its volume (the wheel or Page Up/Down).
		void sliceChanged(Kestrion::InteractiveView* view);

	protected:
		void paintEvent(QPaintEvent* event) override;
		void resizeEvent(QResizeEvent* event) override;
		/// Mouse, wheel and key events go to the interactions first; a left click the interactions
		/// leave places a point of every visible annotation of this view whose manipulator is in
		/// placement mode (hidden ones take no clicks). The wheel and Page Up/Down they leave move a
		/// slice view through its volume's planes.
		bool event(QEvent* event) override;

	private:
		const GL::ViewState& currentViewState() const;
		/// The labels of the view's points as text beside them.
		void paintLabels(QPainter& painter) const;
		/// Moves a slice view's plane by `steps`; false when it did not move.
		bool stepSlice(int steps);

		std::unique_ptr<GlView> m_glView;
		std::unique_ptr<OffscreenRenderer> m_renderer;
		DataList m_visible;
		QColor m_background = Qt::black;
		int m_updateRequests = 0;
		bool m_flip = false;
		std::vector<std::pair<int, ViewInteraction*>> m_interactions;
	};

	/// A 2D view showing one frame of an image set in a slice view.
	class ImageView2D : public InteractiveView
	{
		Q_OBJECT
	public:
		explicit ImageView2D(QWidget* parent = nullptr);
		GlSliceView& sliceView() const;
	};
}
