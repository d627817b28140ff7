#include "host/app/GuiCommand.h"

#include "host/app/Commands.h"
#include "host/gl/Context.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/FactoryRegistry.h"

#include <QApplication>
#include <QEvent>
#include <QImage>

#include <cstdlib>

namespace Kestrion::App
{
	namespace
	{
		/// The full id of a full or short algorithm id ("SheppLogan" for "CT.SheppLogan" when no
		/// other factory has one of that name); empty when none or several match.
		std::string fullAlgorithmId(const std::string& id)
		{
			if (FactoryRegistry::findAlgorithm(id))
				return id;
			std::string found;
			for (const auto& item : FactoryRegistry::algorithmFactories().items())
				for (const auto* d : item.value->algorithmDescriptors())
					if (d->id.ends_with("." + id))
					{
						if (!found.empty())
							return {};
						found = d->id;
					}
			return found;
		}
	}

	int showGui(const CommandLine& line, Progress& progress, const char* programName)
	{
		// Views draw through the GL context of this thread, made before anything that draws.
		std::string glError;
		auto context = GL::Context::create(&glError);
		if (!context || !context->makeCurrent())
			return error(kFailed, "no OpenGL context for the views: " + glError);
		// Without a screen (or only for a screenshot) the window lives off screen.
		const bool noScreen = !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
		if ((noScreen || !line.screenshot.empty()) && !std::getenv("QT_QPA_PLATFORM"))
			::setenv("QT_QPA_PLATFORM", "offscreen", 1);

		const std::string algorithm = line.algorithm.empty() ? std::string() : fullAlgorithmId(line.algorithm);
		if (!line.algorithm.empty() && algorithm.empty())
			return error(kUsage, "unknown algorithm " + line.algorithm + " (see kestrion algorithms)");
		OwningDataList inputs;
		if (const int status = loadInputs(line.inputs, inputs, progress))
			return status;

		int argc = 1;
		char* argv[] = {const_cast<char*>(programName), nullptr};
		QApplication application(argc, argv);
		int status = 0;
		{
			MainWindowBase window;
			window.setWindowTitle("Kestrion");
			window.resize(1280, 800);
			DataList data;
			for (auto& item : inputs.release())
				data.add(window.dataModel()->add(std::move(item)));
			window.dataModel()->selectData(data);
			if (!algorithm.empty() && !window.openAlgorithm(algorithm, data))
				Log::log(Log::Warning, "App", "no panel for " + line.algorithm + " on these inputs");
			// Showing lays the window out (every view gets its size) without painting it yet, so the
			// screenshot is the views' first drawing.
			window.show();
			// The panel column widens to its panels once their layout requests are through; no
			// painting happens here.
			for (int pass = 0; pass < 3; ++pass)
				QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
			window.displayWidget()->fitVolumeViews();
			if (!line.screenshot.empty())
			{
				const QImage shot = window.grab().toImage();
				if (!shot.save(QString::fromStdString(line.screenshot), "PNG"))
					status = error(kFailed, "cannot write " + line.screenshot);
			}
			else
				status = QApplication::exec();
		}
		// GL objects of the views went with the window, while the context was still current.
		return status;
	}
}
