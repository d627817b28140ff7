#include "host/lib/DisplayOptions2d.h"

namespace Kestrion
{
	DisplayOptions2d::DisplayOptions2d() { forwardChanges(); }

	DisplayOptions2d::DisplayOptions2d(const DisplayOptions2d& other)
		: DataComponent<DisplayOptions2d>()
	{
		*this = other;
		forwardChanges();
	}

	void DisplayOptions2d::forwardChanges()
	{
		signalParametersChanged.connect([this] { signalOptionsChanged.emitSignal(this); });
	}

	DisplayOptions2d& DisplayOptions2d::operator=(const DisplayOptions2d& other)
	{
		p_alpha.setValue(other.p_alpha.value());
		p_level.setValue(other.p_level.value());
		p_window.setValue(other.p_window.value());
		p_maskingMode.setValue(other.p_maskingMode.value());
		transferFunction = other.transferFunction;
		return *this;
	}

	bool DisplayOptions2d::operator==(const DisplayOptions2d& other) const
	{
		return p_alpha.value() == other.p_alpha.value() && p_level.value() == other.p_level.value() && p_window.value() == other.p_window.value() && p_maskingMode.value() == other.p_maskingMode.value();
	}

	void DisplayOptions2d::setWindowing(double level, double width)
	{
		p_level.setValue(level);
		p_window.setValue(width);
	}
}
