#include "gui/AlgorithmReconstructionDecoratorController.h"

#include "gui/NestedPanels.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "host/core/Log.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.ReconstructionDecorator.Controller";
	}

	AlgorithmReconstructionDecoratorController::AlgorithmReconstructionDecoratorController(Algorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(), true, false)
		, m_decorator(dynamic_cast<AlgorithmReconstructionDecoratorInterface*>(algorithm))
	{
	}

	AlgorithmReconstructionDecoratorController::~AlgorithmReconstructionDecoratorController()
	{
		// The reconstruction panel takes its boxes and plot out of the views, and leaves the
		// panel column, as it goes.
		NestedPanels::remove(*this, m_reconstructionController.get());
		m_reconstructionController.reset();
	}

	void AlgorithmReconstructionDecoratorController::init()
	{
		ReconstructionAlgorithm* reconstruction = m_decorator ? m_decorator->getReconAlgorithm() : nullptr;
		NestedPanels::remove(*this, m_reconstructionController.get());
		m_reconstructionController.reset();
		// An algorithm made on an unusable projection set embeds no reconstruction (it said so).
		if (reconstruction)
		{
			m_reconstructionController = std::make_unique<ReconstructionAlgorithmController>(reconstruction);
			m_reconstructionController->setAddAlgorithmToHistory(false);
			NestedPanels::show(*this, *m_reconstructionController, tr("Reconstruction"));
		}
		DefaultAlgorithmController::init();
	}

	bool AlgorithmReconstructionDecoratorController::computeDirectly()
	{
		Algorithm* a = algorithm();
		if (!a)
			return false;
		a->compute();
		const int status = a->status();
		if (Algorithm::isSuccess(status))
			return true;
		const std::string text = "Computing " + a->factoryInfo().id + " failed: " + Algorithm::statusText(status);
		Log::log(Log::Error, logCategory, text);
		if (MainWindowBase* window = mainWindow())
			window->showStatusMessage(QString::fromStdString(text));
		return false;
	}

	void AlgorithmReconstructionDecoratorController::addRunButtons(const QString& resetText, std::function<void()> reset)
	{
		// A later init keeps the buttons of the first.
		if (m_runButtons)
			return;
		m_runButtons = true;
		// Two buttons of one name would only puzzle: the run of this panel is the one below.
		if (computeButton())
			computeButton()->hide();
		auto* compute = new QPushButton(DefaultAlgorithmController::tr("Compute"), this);
		layout()->addWidget(compute, 0);
		connect(compute, &QPushButton::clicked, this, [this] { computeDirectly(); });
		auto* resetButton = new QPushButton(resetText, this);
		layout()->addWidget(resetButton, 0);
		connect(resetButton, &QPushButton::clicked, this, [reset = std::move(reset)] { reset(); });
	}
}
