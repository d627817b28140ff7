#include "gui/Mesh2D3DRegistrationController.h"

#include "gui/NestedPanels.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"

namespace Kestrion::CT
{
	Mesh2D3DRegistrationController::Mesh2D3DRegistrationController(Mesh2D3DRegistrationAlgorithm* algorithm)
		: XRay2D3DRegistrationAlgorithmController(algorithm ? &algorithm->registration() : nullptr, nullptr, nullptr)
		, m_meshAlgorithm(algorithm)
	{
		// Closing on lost data closes the mesh algorithm, which owns the registration.
		setClosedAlgorithm(algorithm);
	}

	Mesh2D3DRegistrationController::~Mesh2D3DRegistrationController()
	{
		NestedPanels::remove(*this, m_syntheticCTController.get());
		m_syntheticCTController.reset();
		if (m_meshAlgorithm && m_meshAlgorithm->syntheticCT())
			if (DisplayWidgetMulti* d = display())
				d->hideData(m_meshAlgorithm->syntheticCT());
	}

	void Mesh2D3DRegistrationController::init()
	{
		if (m_meshAlgorithm && !m_syntheticCTController)
		{
			std::unique_ptr<AlgorithmController> made(FactoryRegistry::createAlgorithmController(&m_meshAlgorithm->syntheticCTAlgorithm()));
			if (auto* panel = dynamic_cast<DefaultAlgorithmController*>(made.get()))
			{
				made.release();
				m_syntheticCTController.reset(panel);
				if (DefaultControllerDecorator* frame = NestedPanels::show(*this, *panel, tr("Synthetic CT from Mesh")))
					frame->setExpanded(false);
			}
		}
		XRay2D3DRegistrationAlgorithmController::init();
	}
}
