#include "host/gui/DisplayWidgetMulti.h"

#include "host/gui/DataDisplayHandler.h"
#include "host/gui/GlViews.h"
#include "host/gui/GlMeshSurface.h"
#include "host/gui/GlVolumePlanes.h"
#include "host/gui/InteractiveView.h"
#include "host/lib/DataDisplayHandlerFactory.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"

#include <QGridLayout>

#include <algorithm>
#include <map>

namespace Kestrion
{
	namespace
	{
		/// Only a change of layout shows or hides the first group's slice views: a panel may have
		/// hidden them, and adding a view lays the display out anew.
		void showSliceViews(const DisplayWidgetMulti& display, bool show)
		{
			if (ViewGroup* group = display.viewGroup(0))
				for (int i = 0; i < 3; ++i)
					group->views()[size_t(i)]->setVisible(show);
		}

		/// An image set whose focus frame has more than one slice.
		SharedImageSet* volumeSet(Data* data)
		{
			auto* set = dynamic_cast<SharedImageSet*>(data);
			return set && set->get(-1) && set->get(-1)->descriptor().slices > 1 ? set : nullptr;
		}

		/// The group whose views include the view, or null.
		ViewGroup* groupOf(const std::vector<ViewGroup*>& groups, const InteractiveView* view)
		{
			for (ViewGroup* group : groups)
				if (std::find(group->views().begin(), group->views().end(), view) != group->views().end())
					return group;
			return nullptr;
		}
	}

	/// The planes objects of volumes in 3D views, owned here; a volume deleted while shown takes
	/// its objects out of the views first.
	class DisplayWidgetMulti::ShownVolumes : public SignalReceiver
	{
	public:
		using Key = std::pair<const Data*, const InteractiveView*>;

		GlObject* find(const Data* data, const InteractiveView* view) const
		{
			const auto it = m_objects.find({data, view});
			return it == m_objects.end() ? nullptr : it->second.get();
		}

		void add(SharedImageSet& set, InteractiveView& view)
		{
			if (!find(&set, &view))
				place(set, view, std::make_unique<GlVolumePlanes>(set, set.components().getOrCreate<DisplayOptions2d>(set)));
		}

		void add(Mesh& mesh, InteractiveView& view)
		{
			if (!find(&mesh, &view))
				place(mesh, view, std::make_unique<GlMeshSurface>(mesh));
		}

		void remove(const Data* data, InteractiveView& view)
		{
			const auto it = m_objects.find({data, &view});
			if (it == m_objects.end())
				return;
			view.glView()->removeObject(it->second.get());
			m_objects.erase(it);
		}

		/// The view is going: its objects go without touching it.
		void forgetView(const InteractiveView* view)
		{
			std::erase_if(m_objects, [view](const auto& e) { return e.first.second == view; });
		}

		void removeData(const Data* data)
		{
			for (auto it = m_objects.begin(); it != m_objects.end();)
				if (it->first.first == data)
				{
					const_cast<InteractiveView*>(it->first.second)->glView()->removeObject(it->second.get());
					it = m_objects.erase(it);
				}
				else
					++it;
		}

	private:
		void place(Data& data, InteractiveView& view, std::unique_ptr<GlObject> object)
		{
			if (std::none_of(m_objects.begin(), m_objects.end(), [&](const auto& e) { return e.first.first == &data; }))
				data.signalDeleted.connect(this, [this](const Data* gone) { removeData(gone); });
			view.glView()->addObject(object.get());
			m_objects[{&data, &view}] = std::move(object);
		}

		std::map<Key, std::unique_ptr<GlObject>> m_objects;
	};

	ViewGroup::ViewGroup(QWidget* parent, bool volumeView)
		: QWidget(parent)
	{
		auto* layout = new QGridLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		layout->setSpacing(2);
		// Axial, coronal and sagittal: across slices, rows and columns.
		for (int axis : {2, 1, 0})
		{
			auto* view = new ImageView2D(this);
			view->sliceView().setSliceAxis(axis);
			m_views.push_back(view);
		}
		if (volumeView)
			m_views.push_back(new InteractiveView(std::make_unique<GlVolumeView>(), this));
		for (int i = 0; i < int(m_views.size()); ++i)
			layout->addWidget(m_views[size_t(i)], i / 2, i % 2);
	}

	void ViewGroup::addObject(GlObject* object)
	{
		for (InteractiveView* view : m_views)
			view->glView()->addObject(object);
	}

	void ViewGroup::removeObject(GlObject* object)
	{
		for (InteractiveView* view : m_views)
			view->glView()->removeObject(object);
	}

	DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent)
		: QWidget(parent)
		, m_layout(new QGridLayout(this))
		, m_volumes(std::make_unique<ShownVolumes>())
	{
		for (const std::string& id : DataDisplayHandlerFactory::get().handlerIds())
			if (DataDisplayHandler* handler = DataDisplayHandlerFactory::get().create(id))
				m_handlers.emplace_back(handler);
		m_layout->setContentsMargins(0, 0, 0, 0);
		m_views2D.push_back(new ImageView2D(this));
		m_groups.push_back(new ViewGroup(this));
		for (InteractiveView* view : allViews())
			connectView(view);
		relayout();
	}

	DisplayWidgetMulti::~DisplayWidgetMulti()
	{
		// The views go before the handlers, each telling them on its way out.
		for (InteractiveView* view : allViews())
			delete view;
	}

	void DisplayWidgetMulti::connectView(InteractiveView* view)
	{
		connect(view, &InteractiveView::viewDeleted, this, &DisplayWidgetMulti::onViewDeleted);
		connect(view, &InteractiveView::sliceChanged, this, &DisplayWidgetMulti::onSliceChanged);
	}

	GlObject* DisplayWidgetMulti::volumeObject(const Data* data, const InteractiveView& view) const { return m_volumes->find(data, &view); }

	void DisplayWidgetMulti::onSliceChanged(InteractiveView* view)
	{
		ViewGroup* group = groupOf(m_groups, view);
		auto* slice = dynamic_cast<GlSliceView*>(view->glView());
		if (!group || !slice || group->views().size() < 4)
			return;
		InteractiveView* volumeView = group->views()[3];
		if (auto* planes = dynamic_cast<GlVolumePlanes*>(m_volumes->find(slice->shownImage().first, volumeView)))
		{
			planes->setSlice(slice->shownAxis(), slice->currentSlice());
			volumeView->requestUpdate();
		}
	}

	ImageView2D* DisplayWidgetMulti::view2D(int i) const { return i >= 0 && size_t(i) < m_views2D.size() ? m_views2D[size_t(i)] : nullptr; }

	InteractiveView* DisplayWidgetMulti::view3D(int i) const
	{
		ViewGroup* group = viewGroup(i);
		return group && group->views().size() > 3 ? group->views()[3] : nullptr;
	}

	ViewGroup* DisplayWidgetMulti::viewGroup(int i) const { return i >= 0 && size_t(i) < m_groups.size() ? m_groups[size_t(i)] : nullptr; }

	ImageView2D* DisplayWidgetMulti::addView2D(int position)
	{
		auto* view = new ImageView2D(this);
		if (position >= 0 && position < int(m_views2D.size()))
			m_views2D.insert(m_views2D.begin() + position, view);
		else
			m_views2D.push_back(view);
		connectView(view);
		relayout();
		return view;
	}

	void DisplayWidgetMulti::addView(InteractiveView* view)
	{
		if (!view || std::find(m_extraViews.begin(), m_extraViews.end(), view) != m_extraViews.end())
			return;
		view->setParent(this);
		m_extraViews.push_back(view);
		connectView(view);
		relayout();
	}

	void DisplayWidgetMulti::removeView(InteractiveView* view)
	{
		// Views of a group belong to it and stay.
		const bool own = std::find(m_views2D.begin(), m_views2D.end(), view) != m_views2D.end() ||
						 std::find(m_extraViews.begin(), m_extraViews.end(), view) != m_extraViews.end();
		if (own)
			delete view;
	}

	ViewGroup* DisplayWidgetMulti::addViewGroup()
	{
		auto* group = new ViewGroup(this);
		m_groups.push_back(group);
		for (InteractiveView* view : group->views())
			connectView(view);
		relayout();
		return group;
	}

	bool DisplayWidgetMulti::removeViewGroup(ViewGroup* group)
	{
		const auto it = std::find(m_groups.begin(), m_groups.end(), group);
		if (it == m_groups.begin() || it == m_groups.end())
			return false;
		// Out of the list first: the views tell the handlers on their way out, and nothing may
		// reach them through the group then.
		m_groups.erase(it);
		delete group;
		relayout();
		return true;
	}

	std::vector<InteractiveView*> DisplayWidgetMulti::allViews() const
	{
		std::vector<InteractiveView*> views(m_views2D.begin(), m_views2D.end());
		views.insert(views.end(), m_extraViews.begin(), m_extraViews.end());
		for (ViewGroup* group : m_groups)
			views.insert(views.end(), group->views().begin(), group->views().end());
		return views;
	}

	void DisplayWidgetMulti::onViewDeleted(InteractiveView* view)
	{
		for (auto& handler : m_handlers)
			handler->onViewDeleted(*view);
		m_volumes->forgetView(view);
		std::erase(m_views2D, view);
		std::erase(m_extraViews, view);
	}

	void DisplayWidgetMulti::relayout()
	{
		while (m_layout->count())
			delete m_layout->takeAt(0);
		int column = 0;
		for (ImageView2D* view : m_views2D)
			m_layout->addWidget(view, 0, column++);
		for (InteractiveView* view : m_extraViews)
			m_layout->addWidget(view, 0, column++);
		if (ViewGroup* group = viewGroup(0))
			m_layout->addWidget(group, 0, column);
		for (size_t g = 1; g < m_groups.size(); ++g)
			m_layout->addWidget(m_groups[g], 0, ++column);
	}

	void DisplayWidgetMulti::showMPRViews()
	{
		m_large3D = false;
		relayout();
		showSliceViews(*this, true);
	}

	void DisplayWidgetMulti::show3DView()
	{
		m_large3D = true;
		relayout();
		showSliceViews(*this, false);
	}

	void DisplayWidgetMulti::showIn(Data* data, InteractiveView& view)
	{
		const DataList& shown = view.visibleData();
		if (std::find(shown.begin(), shown.end(), data) != shown.end())
			return;
		bool handled = false;
		for (auto& handler : m_handlers)
			if (handler->handlesType(data))
			{
				handled = true;
				if (handler->canBeShownInView(data, view))
					handler->show(data, view);
			}
		// The host's own drawing: image sets in slice views.
		auto* slice = dynamic_cast<GlSliceView*>(view.glView());
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!handled && slice && set && !slice->slice().isLocked())
		{
			auto list = slice->slice().data();
			const GlSlice::Entry entry(set, &set->components().getOrCreate<DisplayOptions2d>(*set));
			// The newest volume is what a group's slice views are for.
			if (volumeSet(set) && groupOf(m_groups, &view))
				list.insert(list.begin(), entry);
			else
				list.push_back(entry);
			slice->slice().setData(std::move(list));
		}
		if (SharedImageSet* volume = handled ? nullptr : volumeSet(data); volume && dynamic_cast<GlVolumeView*>(view.glView()))
			m_volumes->add(*volume, view);
		if (auto* mesh = handled ? nullptr : dynamic_cast<Mesh*>(data); mesh && dynamic_cast<GlVolumeView*>(view.glView()))
			m_volumes->add(*mesh, view);
		DataList updated = shown;
		updated.add(data);
		view.setVisibleData(updated);
		view.requestUpdate();
	}

	void DisplayWidgetMulti::hideIn(Data* data, InteractiveView& view)
	{
		DataList kept;
		bool present = false;
		for (Data* d : view.visibleData())
			(d == data ? present = true : (kept.add(d), false));
		if (!present)
			return;
		for (auto& handler : m_handlers)
			if (handler->handlesType(data))
				handler->hide(data, view);
		if (auto* slice = dynamic_cast<GlSliceView*>(view.glView()); slice && !slice->slice().isLocked())
		{
			auto list = slice->slice().data();
			std::erase_if(list, [&](const auto& entry) { return entry.first == data; });
			slice->slice().setData(std::move(list));
		}
		m_volumes->remove(data, view);
		view.setVisibleData(kept);
		view.requestUpdate();
	}

	void DisplayWidgetMulti::showData(Data* data)
	{
		if (!data)
			return;
		for (InteractiveView* view : allViews())
			showIn(data, *view);
		// A volume is looked at in slices.
		if (volumeSet(data) && m_large3D)
			showMPRViews();
		fitVolumeViews();
	}

	void DisplayWidgetMulti::hideData(Data* data)
	{
		for (InteractiveView* view : allViews())
			hideIn(data, *view);
	}

	void DisplayWidgetMulti::setVisibleData(InteractiveView& view, const DataList& data)
	{
		for (Data* shown : std::vector<Data*>(view.visibleData().data()))
			hideIn(shown, view);
		for (Data* d : data)
			if (d)
				showIn(d, view);
	}

	std::unique_ptr<QWidget> DisplayWidgetMulti::createDisplayOptionsWidget(Data* data, GUI::View& view)
	{
		for (auto& handler : m_handlers)
			if (handler->handlesType(data))
				if (auto widget = handler->createDisplayOptionsWidget(data, *this, view))
					return widget;
		return nullptr;
	}

	void DisplayWidgetMulti::fitVolumeViews()
	{
		for (ViewGroup* group : m_groups)
		{
			auto* volume = dynamic_cast<GlVolumeView*>(group->views()[3]->glView());
			if (volume)
				volume->fitToBounds(volume->objectBounds());
		}
	}

	void DisplayWidgetMulti::refresh()
	{
		for (InteractiveView* view : allViews())
			view->requestUpdate();
	}
}
