#include "host/gui/DisplayOptionsPanel.h"

#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlViews.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace Kestrion
{
	namespace
	{
		/// The first view of the kind that shows the data.
		template <class GlKind>
		InteractiveView* viewShowing(const DisplayWidgetMulti& display, const Data* data)
		{
			for (InteractiveView* view : display.allViews())
				if (dynamic_cast<GlKind*>(view->glView()) && view->isVisibleTo(&display) &&
					std::find(view->visibleData().begin(), view->visibleData().end(), data) != view->visibleData().end())
					return view;
			for (InteractiveView* view : display.allViews())
				if (dynamic_cast<GlKind*>(view->glView()) && std::find(view->visibleData().begin(), view->visibleData().end(), data) != view->visibleData().end())
					return view;
			return nullptr;
		}

		/// The set's name, else the name of the file it was read from, else its place in the model.
		QString dataName(const Data* data, int index)
		{
			if (!data->name().empty())
				return QString::fromStdString(data->name());
			std::string file;
			if (const auto* set = dynamic_cast<const SharedImageSet*>(data); set && set->properties().param("absoluteFilename", file) && !file.empty())
				return QString::fromStdString(std::filesystem::path(file).filename().string());
			return QWidget::tr("Data %1").arg(index + 1);
		}
	}

	DisplayOptionsPanel::DisplayOptionsPanel(DataModel* model, DisplayWidgetMulti* display, QWidget* parent)
		: QWidget(parent)
		, m_model(model)
		, m_display(display)
		, m_choice(new QComboBox(this))
		, m_sliceGroup(new QGroupBox(tr("Slice views"), this))
		, m_volumeGroup(new QGroupBox(tr("3D view"), this))
	{
		auto* layout = new QVBoxLayout(this);
		layout->addWidget(new QLabel(tr("Data:"), this));
		layout->addWidget(m_choice);
		m_choice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
		new QVBoxLayout(m_sliceGroup);
		new QVBoxLayout(m_volumeGroup);
		layout->addWidget(m_sliceGroup);
		layout->addWidget(m_volumeGroup);
		layout->addStretch(1);
		connect(m_choice, qOverload<int>(&QComboBox::activated), this, [this](int index) {
			showOptionsOf(static_cast<Data*>(m_choice->itemData(index).value<void*>()));
		});
		// The newest set is the one a user looks at first.
		connect(m_model, &DataModel::dataAdded, this, [this](Data* data) {
			fillChoice();
			showOptionsOf(data);
		});
		connect(m_model, &DataModel::dataAboutToBeRemoved, this, [this](Data* data) {
			if (m_shown == data)
				showOptionsOf(nullptr);
			m_choice->removeItem(m_choice->findData(QVariant::fromValue<void*>(data)));
		});
		fillChoice();
		const auto all = m_model->data();
		for (auto it = all.rbegin(); it != all.rend(); ++it)
			if (dynamic_cast<SharedImageSet*>(*it))
			{
				showOptionsOf(*it);
				break;
			}
		if (!m_shown)
			rebuild();
	}

	DisplayOptionsPanel::~DisplayOptionsPanel() = default;

	void DisplayOptionsPanel::fillChoice()
	{
		m_choice->clear();
		const auto all = m_model->data();
		for (int i = 0; i < int(all.size()); ++i)
			if (dynamic_cast<SharedImageSet*>(all[size_t(i)]))
				m_choice->addItem(dataName(all[size_t(i)], i), QVariant::fromValue<void*>(all[size_t(i)]));
		m_choice->setCurrentIndex(m_choice->findData(QVariant::fromValue<void*>(m_shown)));
	}

	void DisplayOptionsPanel::showOptionsOf(Data* data)
	{
		m_shown = m_model->contains(data) && dynamic_cast<SharedImageSet*>(data) ? data : nullptr;
		m_choice->setCurrentIndex(m_choice->findData(QVariant::fromValue<void*>(m_shown)));
		rebuild();
	}

	void DisplayOptionsPanel::rebuild()
	{
		// The old panels go first: they hold the options of the set shown before.
		m_sliceOptions.reset();
		m_volumeOptions.reset();
		auto* set = dynamic_cast<SharedImageSet*>(m_shown);
		if (set)
		{
			if (InteractiveView* view = viewShowing<GlSliceView>(*m_display, set))
				m_sliceOptions = m_display->createDisplayOptionsWidget(set, *view);
			// Sets no handler takes are drawn by the display itself, through their 2D options.
			if (!m_sliceOptions)
			{
				auto own = std::make_unique<DisplayOptions2dWidget>(m_display, nullptr);
				own->setDisplayOptions(&set->components().getOrCreate<DisplayOptions2d>(*set), set);
				m_sliceOptions = std::move(own);
			}
			if (InteractiveView* view = viewShowing<GlVolumeView>(*m_display, set))
				m_volumeOptions = m_display->createDisplayOptionsWidget(set, *view);
		}
		// Shown at once: a widget taken into a shown panel would otherwise wait for the event loop.
		for (auto [group, options] : {std::pair{m_sliceGroup, m_sliceOptions.get()}, std::pair{m_volumeGroup, m_volumeOptions.get()}})
			if (options)
			{
				group->layout()->addWidget(options);
				options->show();
			}
		m_sliceGroup->setVisible(m_sliceOptions != nullptr);
		m_volumeGroup->setVisible(m_volumeOptions != nullptr);
	}
}
