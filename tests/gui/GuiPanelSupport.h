#pragma once
// Pieces of the panel tests that open algorithms the way the host does: the plug-in's controller
// factory in the host registry for the lifetime of a test, and buttons found by their text.
#include "gui/CTAlgorithmControllerFactory.h"
#include "host/lib/FactoryRegistry.h"

#include <QPushButton>
#include <QWidget>

namespace Kestrion::Test
{
	/// The plug-in's controller factory registered with the host while the object lives.
	class RegisteredControllerFactory
	{
	public:
		RegisteredControllerFactory() { FactoryRegistry::controllerFactories().add(std::make_unique<CT::CTAlgorithmControllerFactory>()); }
		~RegisteredControllerFactory()
		{
			FactoryRegistry::controllerFactories().removeIf([](const auto& f) { return dynamic_cast<const CT::CTAlgorithmControllerFactory*>(f.get()) != nullptr; });
		}
		RegisteredControllerFactory(const RegisteredControllerFactory&) = delete;
		RegisteredControllerFactory& operator=(const RegisteredControllerFactory&) = delete;
	};

	/// The button of that text in the panel that is not hidden; null when there is none.
	inline QPushButton* shownButton(const QWidget& panel, const QString& text)
	{
		for (QPushButton* button : panel.findChildren<QPushButton*>())
			if (button->text() == text && !button->isHidden())
				return button;
		return nullptr;
	}
}
