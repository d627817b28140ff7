#include "gui/ConeBeamDataDisplayHandler.h"

#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "gui/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/GlViews.h"
#include "host/gui/GuiView.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace Kestrion::CT
{
	namespace
	{
		bool isFanBeam(const SharedImageSet& set)
		{
			const ConeBeamMetadata* metadata = ConeBeamMetadata::get(set);
			if (metadata && metadata->usingLegacyGeometry())
				return metadata->geometry().useFanBeam;
			const auto* detector = DetectorPropertiesDataComponent::get(set);
			return metadata && detector && detector->p_curvature.value() == DetectorPropertiesDataComponent::FANFLAT;
		}

		/// Edits a set's ConeBeamDisplayOptions; every edit refreshes the display. The panel holds
		/// the options and the display only while the set lives: the set's deletion disables it.
		class ConeBeamDisplayOptionsWidget : public QWidget, public SignalReceiver
		{
		public:
			ConeBeamDisplayOptionsWidget(SharedImageSet* set, GUI::DisplayBase* display, GUI::View*)
				: m_options(&ConeBeamDisplayOptions::get(set->components(), *set))
				, m_display(display)
			{
				auto* layout = new QVBoxLayout(this);
				layout->addWidget(new QLabel(QWidget::tr("Render Mode:"), this));
				auto* mode = new QComboBox(this);
				for (const char* name : ConeBeamDisplayOptions::renderModeNames)
					mode->addItem(QWidget::tr(name));
				mode->setCurrentIndex(int(m_options->p_renderMode3d.value()));
				layout->addWidget(mode);
				QCheckBox* source = nullptr;
				if (!isFanBeam(*set))
				{
					source = new QCheckBox(QWidget::tr("Show source points"), this);
					source->setChecked(m_options->p_renderSource);
					layout->addWidget(source);
				}
				layout->addWidget(new QLabel(QWidget::tr("Opacity:"), this));
				auto* opacity = new QDoubleSpinBox(this);
				opacity->setRange(0.0, 1.0);
				opacity->setSingleStep(0.1);
				opacity->setValue(m_options->p_sliceOpacity);
				layout->addWidget(opacity);

				connect(mode, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
					if (m_options)
						m_options->p_renderMode3d.setValue(ConeBeamDisplayOptions::RenderMode3d(index));
					refresh();
				});
				if (source)
					connect(source, &QCheckBox::clicked, this, [this](bool checked) {
						if (m_options)
							m_options->p_renderSource.setValue(checked);
						refresh();
					});
				connect(opacity, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double value) {
					if (m_options)
						m_options->p_sliceOpacity.setValue(value);
					refresh();
				});
				set->signalDeleted.connect(this, [this](const Data*) {
					m_options = nullptr;
					m_display = nullptr;
					setEnabled(false);
				});
			}

		private:
			void refresh()
			{
				if (m_display)
					m_display->refresh();
			}

			ConeBeamDisplayOptions* m_options;
			GUI::DisplayBase* m_display;
		};
	}

	ConeBeamDataDisplayHandler::ConeBeamDataDisplayHandler() = default;

	ConeBeamDataDisplayHandler::~ConeBeamDataDisplayHandler()
	{
		while (!m_shown.empty())
			erase(m_shown.begin());
	}

	bool ConeBeamDataDisplayHandler::handlesType(const Data* data) const
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		return set && ConeBeamMetadata::get(*set);
	}

	bool ConeBeamDataDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
	{
		if (!handlesType(data) || !view.glView())
			return false;
		if (const auto* slice = dynamic_cast<const GlSliceView*>(view.glView()))
			return !slice->slice().isLocked();
		return dynamic_cast<const GlVolumeView*>(view.glView()) != nullptr;
	}

	void ConeBeamDataDisplayHandler::show(Data* data, GUI::View& view)
	{
		if (!handlesType(data))
			return;
		auto* set = static_cast<SharedImageSet*>(data);
		auto entry = m_shown.find(data);
		if (entry == m_shown.end())
		{
			entry = m_shown.emplace(data, DisplayInfo{}).first;
			set->signalDeleted.connect(this, &ConeBeamDataDisplayHandler::onConeBeamDataDeleted);
		}
		DisplayInfo& info = entry->second;
		if (info.views.count(&view) || !view.glView())
			return;
		if (auto* slice = dynamic_cast<GlSliceView*>(view.glView()))
		{
			if (slice->slice().isLocked())
				return;
			GlSlice::DataList list = slice->slice().data();
			for (const auto& [d, options] : list)
				if (d == data)
					return;
			list.emplace_back(set, &set->components().getOrCreate<DisplayOptions2d>(*set));
			slice->slice().setData(std::move(list));
			info.views.insert(&view);
		}
		else if (auto* volume = dynamic_cast<GlVolumeView*>(view.glView()))
		{
			if (!info.visualisation)
				info.visualisation = std::make_unique<ConeBeamGeometryVisualisation>(*set);
			// The options panel and the first drawing see the same mode from the start.
			info.visualisation->displayOptions();
			volume->addObject(info.visualisation.get());
			info.views.insert(&view);
		}
	}

	void ConeBeamDataDisplayHandler::hide(Data* data, GUI::View& view)
	{
		auto entry = m_shown.find(data);
		if (entry == m_shown.end() || !entry->second.views.count(&view) || !view.glView())
			return;
		DisplayInfo& info = entry->second;
		if (auto* slice = dynamic_cast<GlSliceView*>(view.glView()))
		{
			if (slice->slice().isLocked())
				return;
			GlSlice::DataList list = slice->slice().data();
			const size_t before = list.size();
			std::erase_if(list, [&](const GlSlice::Entry& e) { return e.first == data; });
			if (list.size() == before)
				return;
			slice->slice().setData(std::move(list));
			info.views.erase(&view);
		}
		else if (auto* volume = dynamic_cast<GlVolumeView*>(view.glView()))
		{
			volume->removeObject(info.visualisation.get());
			info.views.erase(&view);
		}
	}

	void ConeBeamDataDisplayHandler::onViewDeleted(GUI::View& view)
	{
		for (auto& [set, info] : m_shown)
			info.views.erase(&view);
	}

	void ConeBeamDataDisplayHandler::erase(std::unordered_map<const Data*, DisplayInfo>::iterator entry)
	{
		// A visualisation still listed by a volume view would be drawn after it is gone.
		DisplayInfo& info = entry->second;
		if (info.visualisation)
			for (GUI::View* view : info.views)
				if (GlView* gl = view->glView())
					gl->removeObject(info.visualisation.get());
		m_shown.erase(entry);
	}

	void ConeBeamDataDisplayHandler::onConeBeamDataDeleted(const Data* data)
	{
		auto entry = m_shown.find(data);
		if (entry != m_shown.end())
			erase(entry);
	}

	const ConeBeamDataDisplayHandler::DisplayInfo* ConeBeamDataDisplayHandler::displayInfo(const Data* data) const
	{
		auto entry = m_shown.find(data);
		return entry == m_shown.end() ? nullptr : &entry->second;
	}

	std::unique_ptr<QWidget> ConeBeamDataDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		auto entry = m_shown.find(data);
		if (!set || entry == m_shown.end() || !entry->second.views.count(&view) || !view.glView())
			return nullptr;
		if (dynamic_cast<GlSliceView*>(view.glView()))
		{
			auto widget = std::make_unique<DisplayOptions2dWidget>(&display, &view);
			widget->setDisplayOptions(&set->components().getOrCreate<DisplayOptions2d>(*set), set);
			return widget;
		}
		if (dynamic_cast<GlVolumeView*>(view.glView()))
		{
			if (entry->second.visualisation)
				entry->second.visualisation->displayOptions();
			return std::make_unique<ConeBeamDisplayOptionsWidget>(set, &display, &view);
		}
		return nullptr;
	}
}
