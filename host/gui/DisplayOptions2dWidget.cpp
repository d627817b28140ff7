#include "host/gui/DisplayOptions2dWidget.h"

#include "host/gui/GuiView.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QDoubleSpinBox>
#include <QFormLayout>

#include <limits>

namespace Kestrion
{
	DisplayOptions2dWidget::DisplayOptions2dWidget(GUI::DisplayBase* display, GUI::View* view, QWidget* parent)
		: QWidget(parent)
		, m_display(display)
		, m_view(view)
		, m_alpha(new QDoubleSpinBox(this))
		, m_level(new QDoubleSpinBox(this))
		, m_window(new QDoubleSpinBox(this))
	{
		auto* layout = new QFormLayout(this);
		m_alpha->setRange(0.0, 1.0);
		m_alpha->setSingleStep(0.1);
		for (QDoubleSpinBox* box : {m_level, m_window})
		{
			box->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
			box->setDecimals(3);
		}
		m_window->setMinimum(0.0);
		m_window->setToolTip(tr("Width of the intensity window; 0 takes the window from the data (its 1st to 99th percentile)"));
		layout->addRow(tr("Opacity:"), m_alpha);
		layout->addRow(tr("Level:"), m_level);
		layout->addRow(tr("Window:"), m_window);
		setEnabled(false);
		for (QDoubleSpinBox* box : {m_alpha, m_level, m_window})
			connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &DisplayOptions2dWidget::write);
	}

	void DisplayOptions2dWidget::setDisplayOptions(DisplayOptions2d* options, SharedImageSet* set)
	{
		m_options = options;
		setEnabled(options != nullptr);
		if (!options)
			return;
		QtHelpers::setSilent(m_alpha, options->alpha());
		QtHelpers::setSilent(m_level, options->windowLevel());
		QtHelpers::setSilent(m_window, options->windowWidth());
		if (set)
			set->signalDeleted.connect(this, [this](const Data*) {
				m_options = nullptr;
				setEnabled(false);
			});
	}

	void DisplayOptions2dWidget::write()
	{
		if (!m_options)
			return;
		m_options->setAlpha(m_alpha->value());
		m_options->setWindowing(m_level->value(), m_window->value());
		if (m_display)
			m_display->refresh();
	}
}
