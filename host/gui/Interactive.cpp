#include "host/gui/Interactive.h"

namespace Kestrion
{
	InteractiveObject::InteractiveObject(GlObject* object, Manipulator* manipulator, bool owning)
		: m_object(object)
		, m_manipulator(manipulator)
		, m_owning(owning)
	{
	}

	InteractiveObject::~InteractiveObject()
	{
		if (!m_owning)
			return;
		// The manipulator refers to the object.
		delete m_manipulator;
		delete m_object;
	}

	void InteractiveObject::draw(GlView& view)
	{
		m_object->setDrawnThroughWrapper(true);
		m_object->draw(view);
		m_object->setDrawnThroughWrapper(false);
	}

	void InteractiveObject::setVisible(bool visible)
	{
		GlObject::setVisible(visible);
		m_object->setVisible(visible);
		if (m_manipulator)
			m_manipulator->setVisible(visible);
	}
}
