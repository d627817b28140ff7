#include "gui/NestedPanels.h"

#include "host/gui/AlgorithmController.h"
#include "host/gui/MainWindowBase.h"

namespace Kestrion::CT::NestedPanels
{
	DefaultControllerDecorator* show(const AlgorithmController& owner, AlgorithmController& nested, const QString& title)
	{
		DefaultControllerDecorator* frame = nullptr;
		if (MainWindowBase* window = owner.mainWindow())
		{
			nested.setMainWindow(window);
			frame = window->addController(&nested, title);
			// Closing it alone would leave its owner without it.
			if (frame)
				frame->setClosable(false);
		}
		nested.init();
		return frame;
	}

	void remove(const AlgorithmController& owner, AlgorithmController* nested)
	{
		if (nested)
			if (MainWindowBase* window = owner.mainWindow())
				window->removeController(nested);
	}
}
