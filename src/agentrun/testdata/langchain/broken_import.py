"""A chain module whose dependency is not installed."""
import langchain_dependency_not_installed  # noqa: F401

agent_chain = None
