#pragma once
// The display: 2D views and view groups (three slice views and a 3D view, the fourth), laid out
// in one widget. Showing a data item asks the display's data display handlers (one of every id
// registered with DataDisplayHandlerFactory) view by view; data no handler takes is listed in the
// slice views with its 2D display options. Hiding, deleting a view and options panels go through
// the same handlers.
//
// A volume (an image set whose frame has more than one slice) that no handler takes is seen in a
// group's slice views across its slices, rows and columns (axial, coronal, sagittal), each through
// the centre until the wheel moves it; the newest volume is the one a group's slice views show.
// In a 3D view it is drawn as its three planes at the slices the group's views show, and showing
// one brings back the first group's slice views if a layout had hidden them. A surface mesh no
// handler takes is drawn in the 3D views as its lit triangles.
#include "host/gui/GuiView.h"
#include "host/lib/Data.h"

#include <QWidget>

#include <memory>
#include <vector>

class QGridLayout;

namespace Kestrion
{
	class Data;
	class DataDisplayHandler;
	class GlObject;
	class ImageView2D;
	class InteractiveView;

	class ViewGroup : public QWidget
	{
		Q_OBJECT
	public:
		/// Three slice views and, fourth, a 3D view (without `volumeView`, the slice views only).
		explicit ViewGroup(QWidget* parent = nullptr, bool volumeView = true);
		const std::vector<InteractiveView*>& views() const { return m_views; }
		/// Adds (removes) the object to (from) every view of the group.
		void addObject(GlObject* object);
		void removeObject(GlObject* object);

	private:
		std::vector<InteractiveView*> m_views;
	};

	class DisplayWidgetMulti : public QWidget, public GUI::DisplayBase
	{
		Q_OBJECT
	public:
		explicit DisplayWidgetMulti(QWidget* parent = nullptr);
		~DisplayWidgetMulti() override;

		ImageView2D* view2D(int i = 0) const;
		/// The 3D view of view group i.
		InteractiveView* view3D(int i = 0) const;
		ViewGroup* viewGroup(int i = 0) const;
		/// A new 2D view, laid out beside the others at `position` among the 2D views (at the end
		/// when out of range); owned by the display.
		ImageView2D* addView2D(int position = -1);
		/// Takes a view made elsewhere into the layout (the display becomes its parent).
		void addView(InteractiveView* view);
		/// Deletes one of the display's views; the handlers are told first.
		void removeView(InteractiveView* view);
		/// A new view group (three slice views and a 3D view) laid out after the others; owned by
		/// the display.
		ViewGroup* addViewGroup();
		/// Deletes a group added with addViewGroup (the first group stays); the handlers are told
		/// of every view first. False for a group the display does not hold or the first one.
		bool removeViewGroup(ViewGroup* group);
		/// Every view of the display: 2D views, then the views of each group.
		std::vector<InteractiveView*> allViews() const;

		/// Layouts: the 2D views beside the first group's three slice views, or its 3D view large.
		void showMPRViews();
		void show3DView();

		/// Shows the data in every view that can show it, or hides it from every view.
		void showData(Data* data);
		void hideData(Data* data);
		/// As above, in one view only.
		void showData(Data* data, InteractiveView& view) { showIn(data, view); }
		void hideData(Data* data, InteractiveView& view) { hideIn(data, view); }
		/// The view shows exactly the listed data, in that order (null entries are skipped).
		void setVisibleData(InteractiveView& view, const DataList& data);
		/// The options panel of the data in the view from the first handler that offers one.
		std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::View& view);
		const std::vector<std::unique_ptr<DataDisplayHandler>>& handlers() const { return m_handlers; }
		/// Points the 3D views' cameras at what they hold.
		void fitVolumeViews();

		void refresh() override;

		/// The planes object of a volume (the surface of a mesh) in a 3D view; null when the view
		/// does not show it so.
		GlObject* volumeObject(const Data* data, const InteractiveView& view) const;

	private:
		void showIn(Data* data, InteractiveView& view);
		void connectView(InteractiveView* view);
		/// The 3D view of the slice view's group follows the plane the slice view shows.
		void onSliceChanged(InteractiveView* view);
		void hideIn(Data* data, InteractiveView& view);
		void onViewDeleted(InteractiveView* view);
		void relayout();

		std::vector<std::unique_ptr<DataDisplayHandler>> m_handlers;
		std::vector<ImageView2D*> m_views2D;
		std::vector<ViewGroup*> m_groups;
		std::vector<InteractiveView*> m_extraViews;
		QGridLayout* m_layout = nullptr;
		bool m_large3D = false;
		class ShownVolumes;
		std::unique_ptr<ShownVolumes> m_volumes;
	};
}
